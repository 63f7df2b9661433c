#include "sync/api_client.hpp"

#include <fmt/format.h>

namespace cv::sync {
namespace {

std::string display(SyncErrorKind kind, const std::string& detail) {
  switch (kind) {
    case SyncErrorKind::Http: return fmt::format("HTTP请求失败: {}", detail);
    case SyncErrorKind::Server: return fmt::format("服务器错误: {}", detail);
    case SyncErrorKind::AuthFailed: return "认证失败";
    case SyncErrorKind::TokenExpired: return "Token已过期";
    case SyncErrorKind::Network: return "网络连接失败";
  }
  return detail;
}

// "line L column C" of the last character of the body, where a reader that works through the
// whole value reports what it found wanting.
std::string end_position(std::string_view body) {
  std::size_t end = body.size();
  while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\n' || body[end - 1] == '\r' ||
                     body[end - 1] == '\t'))
    --end;
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (body[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

}  // namespace

SyncError::SyncError(SyncErrorKind kind, std::string detail)
    : cv::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

ApiClient::ApiClient(ApiClientConfig config) : config_(std::move(config)) {
  try {
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(config_.timeout_secs);
    // Sync is the user's: signing in, and the sync the user waits on.
    opts.transfer_class = http::TransferClass::User;
    http_ = std::make_shared<http::Client>(opts);
  } catch (const std::exception& e) {
    throw SyncError(SyncErrorKind::Http, fmt::format("builder error: {}", e.what()));
  }
}

void ApiClient::set_tokens(std::optional<std::string> access, std::optional<std::string> refresh) {
  access_ = std::move(access);
  refresh_ = std::move(refresh);
}

SyncError ApiClient::decode_error(const std::string& url, std::string_view message,
                                  const std::string& position) {
  return SyncError(SyncErrorKind::Http,
                   fmt::format("error decoding response body for url ({}): {}{}",
                               http::redact_url(url), message, position));
}

nlohmann::json ApiClient::call(std::string_view method, std::string_view path, bool bearer,
                               const std::optional<std::string>& body,
                               bool auth_failed_on_status) const {
  http::Request req;
  req.method = std::string(method);
  req.url = config_.server_url + std::string(path);
  // A sync server answers directly; a redirect would carry the bearer token elsewhere.
  req.follow_redirects = false;
  if (bearer) {
    // A line break in the token would end the header and let the rest stand as headers of its
    // own; such a request is never built (a token stored before login refused them).
    std::string value = "Bearer " + access_.value_or("");
    if (http::bad_header_value(value))
      throw SyncError(SyncErrorKind::Http, "builder error: failed to parse header value");
    req.headers.emplace_back("Authorization", std::move(value));
  }
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  http::Response resp;
  try {
    resp = http_->send(req);
  } catch (const http::Error& e) {
    throw SyncError(SyncErrorKind::Http, e.what());
  }
  if (resp.status < 200 || resp.status > 299) {
    if (auth_failed_on_status) throw SyncError(SyncErrorKind::AuthFailed, "");
    throw SyncError(SyncErrorKind::Server, resp.text());
  }
  last_body_position_ = end_position(resp.body);
  try {
    return json::parse_strict(resp.body);
  } catch (const json::DecodeError& e) {
    throw decode_error(req.url, e.what(), "");
  }
}

void fail_step(std::string_view prefix, const SyncError& e) {
  throw cv::Error(fmt::format("{}{}", prefix, e.what()));
}

}  // namespace cv::sync
