#pragma once
// A sync server on 127.0.0.1 for the sync client's tests: accounts with JWT-shaped tokens, devices,
// a strict reader of the client's sync body, per-device change cursors, and scripted answers.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::testing {

struct Recorded {
  std::string method, path, query, body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Script {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool close_connection = false;
};

class SyncServer {
 public:
  SyncServer();
  ~SyncServer();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next request to `path` (exact, without query) gets this answer instead of the real one.
  void script(const std::string& path, Script s);
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  void clear_requests();

  // A server-side feed change that every device receives at its next sync.
  void push_feed_change(nlohmann::json change);
  // An access token the server accepts, for a user id (handy for tests that skip login).
  std::string issue_token(std::int64_t user_id);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void answer(const httplib::Request& req, httplib::Response& res);
  std::optional<std::int64_t> bearer_user(const httplib::Request& req) const;
  void sync_full(std::int64_t uid, const httplib::Request& req, httplib::Response& res);

  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::vector<Recorded> log_;
  std::map<std::string, std::vector<Script>> scripts_;
  std::map<std::string, std::pair<std::string, std::int64_t>> accounts_;  // email -> pw, uid
  std::map<std::string, std::int64_t> tokens_;
  std::int64_t next_uid_ = 1001, next_device_ = 501, next_seq_ = 1;
  int next_machine_ = 17;
  // Every uploaded or pushed change with the sequence number at which the server got it.
  struct Change {
    std::int64_t seq;
    std::int64_t from_device;  // 0 = the server itself
    std::string kind;          // feeds, articles, highlights, reading_sessions
    nlohmann::json record;     // in the server's answer form
  };
  std::vector<Change> changes_;
  std::map<std::int64_t, std::int64_t> cursor_;  // device -> last seq it received
};

}  // namespace cv::testing
