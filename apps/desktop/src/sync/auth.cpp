// Account commands: login (with the automatic device registration), register, logout, the login
// status, the whole configuration and the server address.
#include "sync/auth.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "logging/logging.hpp"
#include "platform/http.hpp"
#include "sync/device.hpp"
#include "sync/session.hpp"

namespace cv::sync {

namespace {
// Signs the user in and out and keeps the account part of the sync configuration. login and
// register send the credentials, read the tokens through read_auth_response, and store them with
// update_config only once the server steps have succeeded. login also registers the machine when
// the configuration lacks a device id or machine id. The commands keep no state of their own
// between calls: each loads or updates the configuration.
constexpr const char* kTarget = "corvella::sync::auth";

// Origin of a server address (scheme, host, port) for the token-reuse check.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  // Without a scheme nothing is normalised, so such addresses match only when they are identical.
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string scheme(url.substr(0, scheme_end));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host(rest);
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Colons inside a bracketed IPv6 host do not start a port: in [a::b] the last colon is at 3,
  // before the bracket at 5, so there is no port; in [a::b]:8080 it is at 6, after the bracket.
  std::size_t close = host.rfind(']');
  std::size_t colon = host.rfind(':');
  bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  // The default port is written out so that, under https, Host and host:443 compare equal.
  if (!has_port) host += scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  return scheme + "://" + host;
}
}  // namespace

namespace {
// Both tokens are stored and the access token goes into every later request's header: one that
// cannot stand there is refused with the reply, before anything is kept. The error names the
// field, never the token.
std::string header_token(const json::Fields& f, std::string_view name) {
  auto token = f.required<std::string>(name);
  if (http::bad_header_value(token))
    throw json::DecodeError(
        fmt::format("invalid value: a control character in `{}`, expected a token that fits in a header", name));
  return token;
}
}  // namespace

AuthResponse read_auth_response(const nlohmann::json& v) {
  json::Fields f(v, "AuthResponse", {"access_token", "refresh_token", "token_type", "expires_in"});
  return {header_token(f, "access_token"), header_token(f, "refresh_token"),
          f.required<std::string>("token_type"), f.required<std::int64_t>("expires_in")};
}

nlohmann::ordered_json to_json(const AuthResponse& a) {
  nlohmann::ordered_json o;
  o["access_token"] = a.access_token;
  o["refresh_token"] = a.refresh_token;
  o["token_type"] = a.token_type;
  o["expires_in"] = a.expires_in;
  return o;
}

// The body holds the password in clear text, so it must stay out of logs and error messages.
std::string auth_credentials_body(const std::string& email, const std::string& password) {
  nlohmann::ordered_json o;
  o["email"] = email;
  o["password"] = password;
  return o.dump();
}

}  // namespace cv::sync

using namespace cv::sync;

CV_COMMAND(login) {
  auto email = ctx.args.required<std::string>("email");
  auto password = ctx.args.required<std::string>("password");
  LOG_INFO(kTarget, "用户登录: {}", email);
  auto cfg = load_config(ctx.state);
  ApiClient client = make_client(cfg, false);
  AuthResponse auth;
  try {
    // Any status outside 2xx becomes AuthFailed here, so the user sees one fixed text and not the
    // server's reply.
    auth = client.call_decoded("POST", "/api/v1/auth/login", false,
                               auth_credentials_body(email, password), read_auth_response,
                               /*auth_failed_on_status=*/true);
  } catch (const SyncError& e) {
    fail_step("登录失败: ", e);
  }

  auto now = load_config(ctx.state);
  std::optional<DeviceResponse> device;
  // Both ids must be present; with just one of them the device is registered again.
  if (now.device_id && now.machine_id) {
    LOG_INFO(kTarget, "本地已有设备信息");
  } else {
    LOG_INFO(kTarget, "本地无设备信息，开始自动注册设备");
    std::int64_t user_id = decode_jwt_user_id(auth.access_token);
    std::string fingerprint = hardware_uuid();
    ApiClient reg(ApiClientConfig{now.server_url, 30});
    // The new tokens are not in the configuration yet, so this client is given them directly.
    reg.set_tokens(auth.access_token, auth.refresh_token);
    try {
      device = register_device_request(reg, user_id, "desktop", fingerprint, "Desktop");
    } catch (const SyncError& e) {
      LOG_WARN(kTarget, "自动注册设备失败: {}", e.what());
      // Leaves before update_config, so a failed registration stores no tokens either and the
      // whole login counts as failed.
      fail_step("自动注册设备失败: ", e);
    }
    LOG_INFO(kTarget, "设备注册成功: device_id={}, machine_id={}", device->id, device->machine_id);
  }

  // One update stores tokens and device ids together. When no registration was needed, the device
  // ids already kept stay as they are.
  update_config(ctx.state, [&](SyncConfig& c) {
    c.access_token = auth.access_token;
    c.refresh_token = auth.refresh_token;
    c.sync_enabled = true;
    if (device) {
      c.device_id = device->id;
      c.machine_id = static_cast<std::uint16_t>(device->machine_id);
    }
  });
  LOG_INFO(kTarget, "登录成功");
  return to_json(auth);
}

CV_COMMAND(register) {
  auto email = ctx.args.required<std::string>("email");
  auto password = ctx.args.required<std::string>("password");
  LOG_INFO(kTarget, "用户注册: {}", email);
  auto cfg = load_config(ctx.state);
  ApiClient client = make_client(cfg, false);
  AuthResponse auth;
  try {
    // Unlike login, an error status keeps the server's body text in the message. No device is
    // registered here; a later login does that if the ids are missing.
    auth = client.call_decoded("POST", "/api/v1/auth/register", false,
                               auth_credentials_body(email, password), read_auth_response);
  } catch (const SyncError& e) {
    fail_step("注册失败: ", e);
  }
  update_config(ctx.state, [&](SyncConfig& c) {
    c.access_token = auth.access_token;
    c.refresh_token = auth.refresh_token;
    c.sync_enabled = true;
  });
  LOG_INFO(kTarget, "注册成功");
  return to_json(auth);
}

CV_COMMAND(logout) {
  LOG_INFO(kTarget, "用户登出");
  // The server address and device ids stay, so the next login can find both ids and skip
  // registration.
  update_config(ctx.state, [](SyncConfig& c) {
    c.access_token.reset();
    c.refresh_token.reset();
    c.sync_enabled = false;
  });
  LOG_INFO(kTarget, "登出成功");
  return nullptr;
}

CV_COMMAND(get_login_status) { return load_config(ctx.state).signed_in(); }

CV_COMMAND(get_sync_config) {
  auto c = load_config(ctx.state);
  cv::cmd::ordered_json o;
  o["server_url"] = c.server_url;
  // Unset values go out as null, so each key is present in the reply. The tokens are included in
  // full, so the reply does not belong in a log.
  o["access_token"] = c.access_token ? cv::cmd::ordered_json(*c.access_token) : nullptr;
  o["refresh_token"] = c.refresh_token ? cv::cmd::ordered_json(*c.refresh_token) : nullptr;
  o["device_id"] = c.device_id ? cv::cmd::ordered_json(*c.device_id) : nullptr;
  o["machine_id"] = c.machine_id ? cv::cmd::ordered_json(*c.machine_id) : nullptr;
  o["last_sync_at"] = c.last_sync_at ? cv::cmd::ordered_json(*c.last_sync_at) : nullptr;
  o["sync_enabled"] = c.sync_enabled;
  return o;
}

CV_COMMAND(set_server_url) {
  auto url = ctx.args.required<std::string>("serverUrl");
  LOG_INFO(kTarget, "设置服务器地址: {}", cv::http::redact_url(url));
  update_config(ctx.state, [&](SyncConfig& c) {
    // Tokens belong to the server that issued them: a new origin signs the user out.
    if (origin_of(c.server_url) != origin_of(url)) {
      c.access_token.reset();
      c.refresh_token.reset();
      c.sync_enabled = false;
    }
    // Assigned last, because the origin check above needs the old address.
    c.server_url = url;
  });
  LOG_INFO(kTarget, "服务器地址已保存");
  return nullptr;
}
