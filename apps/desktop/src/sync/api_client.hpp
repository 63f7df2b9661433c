#pragma once
// The client of one sync command's requests, and the error of one exchange with the server.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formats/error.hpp"
#include "formats/json_decode.hpp"
#include "platform/http.hpp"

namespace cv::sync {

enum class SyncErrorKind { Http, Server, AuthFailed, TokenExpired, Network };

class SyncError : public cv::Error {
 public:
  SyncError(SyncErrorKind kind, std::string detail);
  SyncErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  SyncErrorKind kind_;
  std::string detail_;
};

inline constexpr const char* kNotSignedIn = "请先登录";

struct ApiClientConfig {
  std::string server_url;
  std::uint64_t timeout_secs = 30;
};

struct ApiReply {
  long status;
  std::string body;  // raw bytes
  std::string url;
};

class ApiClient {
 public:
  // Throws SyncError(Http) when the HTTP client cannot be built.
  explicit ApiClient(ApiClientConfig config);

  void set_tokens(std::optional<std::string> access, std::optional<std::string> refresh);
  const std::optional<std::string>& access_token() const { return access_; }
  const std::string& server_url() const { return config_.server_url; }

  // One exchange. `path` is appended to server_url as it stands. `bearer` adds the
  // Authorization header ("Bearer " + the access token, empty when none). A body is sent as
  // application/json. Returns the decoded JSON of a 2xx reply; throws SyncError otherwise:
  // Server with the body text for another status (AuthFailed instead when `auth_failed_on_status`),
  // Http for transport failures and replies that do not read as JSON.
  nlohmann::json call(std::string_view method, std::string_view path, bool bearer,
                      const std::optional<std::string>& body,
                      bool auth_failed_on_status = false) const;

  // Runs `decode` on the reply's JSON; a DecodeError becomes SyncError(Http) with the reader's
  // message, as a failed decode of the body.
  template <class F>
  auto call_decoded(std::string_view method, std::string_view path, bool bearer,
                    const std::optional<std::string>& body, F&& decode,
                    bool auth_failed_on_status = false) const {
    std::string url = config_.server_url + std::string(path);
    nlohmann::json v = call(method, path, bearer, body, auth_failed_on_status);
    try {
      return decode(v);
    } catch (const json::DecodeError& e) {
      throw decode_error(url, e.what(), last_body_position_);
    }
  }

  static SyncError decode_error(const std::string& url, std::string_view message,
                                const std::string& position);

 private:
  ApiClientConfig config_;
  std::optional<std::string> access_;
  std::optional<std::string> refresh_;
  std::shared_ptr<http::Client> http_;
  mutable std::string last_body_position_;
};

// Wraps a server-call failure in a command's step prefix: "{prefix}{display text}".
[[noreturn]] void fail_step(std::string_view prefix, const SyncError& e);

}  // namespace cv::sync
