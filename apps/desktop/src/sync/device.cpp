// Device registration, the device identity helpers and the ID segment calls.
#include "sync/device.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "formats/base64.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "sync/session.hpp"
#include "sync/sync_time.hpp"

namespace cv::sync {
namespace {

// Identifies this machine to the sync server and passes on the ID ranges the server hands out.
// hardware_uuid runs the registry tool and takes a UUID from its output, or falls back to a
// time-based value; login pairs that with the user id from the access token and calls
// register_device_request. The three commands share one course: parse the text ids, load the
// configuration, require sign-in, send a bearer request and reshape the reply. Of these,
// register_device alone updates the configuration.
constexpr const char* kDeviceTarget = "corvella::sync::device";
constexpr const char* kAuthTarget = "corvella::sync::auth";
// The hardware registry tool exists only on macOS, at this fixed place. It is never looked up
// through PATH or the working directory.
constexpr const char* kIoregPath = "/usr/sbin/ioreg";

std::int64_t parse_or(std::string_view text, const char* error) {
  auto v = parse_id(text);
  if (!v) throw cv::Error(error);
  return *v;
}

// Runs the tool with fixed arguments; nullopt when it cannot start or fails.
std::optional<std::string> run_ioreg() {
  // On a system without the tool this returns before any pipe or process is created.
  if (access(kIoregPath, X_OK) != 0) return std::nullopt;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls may stand between fork and exec, because another thread may
    // have held a lock, such as the allocator's, at the moment of the fork.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const char* argv[] = {kIoregPath, "-rd1", "-c", "IOPlatformExpertDevice", "-d", "IOPlatformUUID", nullptr};
    execv(kIoregPath, const_cast<char* const*>(argv));
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the parent's status test treats 127 as a failure.
    _exit(127);
  }
  // While the parent keeps its own write end open, read never reports end of file and the loop
  // below would hang.
  close(fds[1]);
  std::string out;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading, since a child whose output fills the pipe blocks until it is
  // drained. This call also reaps the child.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

DeviceResponse read_device_response(const nlohmann::json& v) {
  json::Fields f(v, "DeviceResponse",
                 {"id", "user_id", "device_type", "fingerprint", "machine_id", "created_at"});
  return {f.required<std::int64_t>("id"),          f.required<std::int64_t>("user_id"),
          f.required<std::string>("device_type"),  f.required<std::string>("fingerprint"),
          f.required<std::int16_t>("machine_id"),  f.required<std::string>("created_at")};
}

// As text, the 64-bit ids survive a reader that keeps numbers as doubles, which hold every integer
// exactly only up to 2^53. machine_id is read as 16 bits and stays a number.
nlohmann::ordered_json to_json(const DeviceResponse& d) {
  nlohmann::ordered_json o;
  o["id"] = std::to_string(d.id);
  o["user_id"] = std::to_string(d.user_id);
  o["device_type"] = d.device_type;
  o["fingerprint"] = d.fingerprint;
  o["machine_id"] = d.machine_id;
  o["created_at"] = d.created_at;
  return o;
}

// The client must already hold an access token, or the bearer value goes out empty. Failures leave
// as SyncError, and login and register_device each add their own prefix.
DeviceResponse register_device_request(const ApiClient& client, std::int64_t user_id,
                                       const std::string& device_type,
                                       const std::string& fingerprint, const std::string& platform) {
  nlohmann::ordered_json body;
  body["user_id"] = std::to_string(user_id);
  body["device_type"] = device_type;
  body["fingerprint"] = fingerprint;
  body["platform"] = platform;
  return client.call_decoded("POST", "/api/v1/devices/register", true, body.dump(),
                             read_device_response);
}

// Reads the sub claim from the payload without checking the signature, so the result serves to
// fill a request field and proves nothing about the user. A token that cannot be split or parsed
// gives 1, not an error.
std::int64_t decode_jwt_user_id(const std::string& token) {
  std::vector<std::string_view> parts;
  std::string_view t = token;
  std::size_t start = 0;
  // Empty pieces are kept: a.b.c gives three parts, a..c also three with an empty middle, and a
  // token without dots gives one.
  while (true) {
    auto dot = t.find('.', start);
    parts.push_back(t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    LOG_WARN(kAuthTarget, "JWT token格式解析失败，使用临时user_id=1");
    return 1;
  }
  std::string payload = base64::decode_url_nopad(parts[1]).value_or("");
  nlohmann::json v;
  try {
    v = json::parse_strict(payload);
  } catch (const std::exception&) {
    LOG_WARN(kAuthTarget, "JWT payload解析失败，使用临时user_id=1");
    return 1;
  }
  // A sub that is missing or is text, such as "42", falls through to the final return without a
  // log line.
  if (v.is_object() && v.contains("sub")) {
    const auto& sub = v["sub"];
    if (sub.is_number_integer()) return sub.get<std::int64_t>();
    if (sub.is_number_unsigned() && sub.get<std::uint64_t>() <= INT64_MAX)
      return static_cast<std::int64_t>(sub.get<std::uint64_t>());
  }
  return 1;
}

// The first line that names IOPlatformUUID decides the result. For "IOPlatformUUID" = "AB-12" the
// part after the equals sign is trimmed and stripped of quotes, giving AB-12. No such line, or one
// without an equals sign, gives an empty string.
std::string fingerprint_from_ioreg_output(const std::string& output) {
  // The fingerprint ends up in a JSON body, and dump throws on invalid UTF-8.
  std::string text = utf8::sanitize(output);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("IOPlatformUUID") != std::string::npos) {
      auto eq = line.find('=');
      if (eq == std::string::npos) return "";
      // A second equals sign ends the value: in a = b = c only b is kept.
      auto eq2 = line.find('=', eq + 1);
      std::string v = line.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1);
      auto b = v.find_first_not_of(" \t\r\n\v\f");
      auto e = v.find_last_not_of(" \t\r\n\v\f");
      // A blank value is caught first, as substr at npos would throw.
      v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
      std::string out;
      for (char c : v)
        if (c != '"') out += c;
      return out;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "";
}

// An empty fingerprint leads to the fallback just as a failed run does. The fallback holds the
// current second, so calls at different times give different values and it must not be taken as a
// lasting identity.
std::string hardware_uuid() {
  auto out = run_ioreg();
  if (!out) {
    LOG_WARN(kAuthTarget, "无法获取硬件UUID，使用fallback方案");
  } else if (std::string fp = fingerprint_from_ioreg_output(*out); !fp.empty()) {
    LOG_INFO(kAuthTarget, "设备指纹: {}", fp);
    return "desktop-" + fp;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return fmt::format("desktop-fallback-{}", secs);
}

}  // namespace cv::sync

using namespace cv::sync;

CV_COMMAND(register_device) {
  auto user_text = ctx.args.required<std::string>("userId");
  auto device_type = ctx.args.required<std::string>("deviceType");
  auto fingerprint = ctx.args.required<std::string>("fingerprint");
  auto platform = ctx.args.required<std::string>("platform");
  std::int64_t user_id = parse_or(user_text, "Invalid user ID");
  LOG_INFO(kDeviceTarget, "注册设备: user_id={}, device_type={}", user_id, device_type);
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  ApiClient client = make_client(cfg, true);
  DeviceResponse d;
  try {
    d = register_device_request(client, user_id, device_type, fingerprint, platform);
  } catch (const SyncError& e) {
    fail_step("设备注册失败: ", e);
  }
  // Stored only after the server has accepted the device, so a failed request keeps the earlier
  // ids.
  update_config(ctx.state, [&](SyncConfig& c) {
    c.device_id = d.id;
    c.machine_id = static_cast<std::uint16_t>(d.machine_id);
  });
  LOG_INFO(kDeviceTarget, "设备注册成功: device_id={}, machine_id={}", d.id, d.machine_id);
  return to_json(d);
}

// Asks for an ID range for the device named in the arguments, which is not compared with the
// configured one. The range is returned to the caller and not stored here.
CV_COMMAND(allocate_segment) {
  auto user_text = ctx.args.required<std::string>("userId");
  auto device_text = ctx.args.required<std::string>("deviceId");
  std::int64_t user_id = parse_or(user_text, "Invalid user ID");
  std::int64_t device_id = parse_or(device_text, "Invalid device ID");
  LOG_INFO(kDeviceTarget, "分配ID段: user_id={}, device_id={}", user_id, device_id);
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  ApiClient client = make_client(cfg, true);
  nlohmann::ordered_json body;
  body["user_id"] = std::to_string(user_id);
  body["device_id"] = std::to_string(device_id);
  cv::cmd::ordered_json out;
  try {
    out = client.call_decoded("POST", "/api/v1/segments/allocate", true, body.dump(),
                              [](const nlohmann::json& v) {
                                // Fields are read inside the decoder so that a DecodeError gets
                                // the same prefix as a failed request.
                                cv::json::Fields f(v, "SegmentResponse",
                                                   {"segment_id", "user_id", "device_id", "segment_start",
                                                    "segment_end", "segment_size", "allocation_seq",
                                                    "status", "created_at"});
                                cv::cmd::ordered_json o;
                                for (const char* k : {"segment_id", "user_id", "device_id", "segment_start", "segment_end"})
                                  o[k] = std::to_string(f.required<std::int64_t>(k));
                                o["segment_size"] = f.required<std::int32_t>("segment_size");
                                o["allocation_seq"] = f.required<std::int32_t>("allocation_seq");
                                o["status"] = f.required<std::string>("status");
                                o["created_at"] = f.required<std::string>("created_at");
                                return o;
                              });
  } catch (const SyncError& e) {
    fail_step("段分配失败: ", e);
  }
  // Reading these as strings relies on the loop above having written them as text; with numbers,
  // get would throw after the server had already allocated the range.
  LOG_INFO(kDeviceTarget, "段分配成功: segment_id={}, start={}, end={}",
           out["segment_id"].get<std::string>(), out["segment_start"].get<std::string>(),
           out["segment_end"].get<std::string>());
  return out;
}

CV_COMMAND(get_segment_status) {
  auto device_text = ctx.args.required<std::string>("deviceId");
  std::int64_t device_id = parse_or(device_text, "Invalid device ID");
  LOG_INFO(kDeviceTarget, "获取段状态: device_id={}", device_id);
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  ApiClient client = make_client(cfg, true);
  cv::cmd::ordered_json out;
  try {
    out = client.call_decoded(
        "GET", fmt::format("/api/v1/segments/status?device_id={}", device_id), true, std::nullopt,
        [](const nlohmann::json& v) {
          cv::json::Fields f(v, "SegmentStatusResponse",
                             {"device_id", "segments", "total_segments", "total_remaining"});
          cv::cmd::ordered_json o;
          o["device_id"] = f.required<std::int64_t>("device_id");
          auto segs = f.required<nlohmann::json>("segments");
          // A range-for would also run over an object or a scalar, so the type is checked first.
          if (!segs.is_array()) cv::json::invalid_type(segs, "a sequence");
          // Set before the loop so that a device without segments yields [] and not a missing key.
          o["segments"] = cv::cmd::ordered_json::array();
          for (const auto& s : segs) {
            cv::json::Fields g(s, "SegmentInfo", {"segment_id", "segment_start", "segment_end",
                                                  "current_id", "remaining", "status", "created_at"});
            cv::cmd::ordered_json e;
            for (const char* k : {"segment_id", "segment_start", "segment_end", "current_id", "remaining"})
              e[k] = g.required<std::int64_t>(k);
            e["status"] = g.required<std::string>("status");
            e["created_at"] = g.required<std::string>("created_at");
            o["segments"].push_back(e);
          }
          o["total_segments"] = f.required<std::int64_t>("total_segments");
          o["total_remaining"] = f.required<std::int64_t>("total_remaining");
          return o;
        });
  } catch (const SyncError& e) {
    fail_step("获取段状态失败: ", e);
  }
  LOG_INFO(kDeviceTarget, "段状态: total_segments={}, total_remaining={}",
           out["total_segments"].get<std::int64_t>(), out["total_remaining"].get<std::int64_t>());
  return out;
}
