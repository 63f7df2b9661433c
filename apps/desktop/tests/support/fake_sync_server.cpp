/*
 * A sync service on a loopback port, kept in memory. Every request goes through handle, which logs
 * it and gives the next scripted reply for its path if one is queued; otherwise answer picks a
 * route by path. Sync works on one numbered list of changes: a device is sent the records past its
 * cursor that others made, its uploads are appended, and the cursor moves to the end. Handlers run
 * on the server's threads while the test calls in from its own, so m_ guards the log, scripts,
 * tokens and changes.
 */
#include "support/fake_sync_server.hpp"

#include <openssl/evp.h>

namespace cv::testing {
namespace {

// Base64 in the URL alphabet without padding, as the parts of a JWT are written. Ten bytes such as
// {"sub":12} encode to 16 characters, of which the two trailing '=' are dropped, leaving 14.
std::string b64url(const std::string& s) {
  // EVP_EncodeBlock writes four characters for each three bytes begun, then a NUL, which lands on
  // the string's own terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strict reading of the client's sync body: every key present with its type, known operations.
std::string check_sync_body(const nlohmann::json& b) {
  // Returns an empty string when the key passes, else the text for the 400 reply. The type test
  // comes in as a pointer to one of json's is_... members. A nullable key must still be present:
  // last_sync_at may be null, but leaving it out gives "missing last_sync_at".
  auto need = [](const nlohmann::json& o, const char* k, bool (nlohmann::json::*is)() const noexcept,
                 bool nullable = false) -> std::string {
    if (!o.is_object() || !o.contains(k)) return std::string("missing ") + k;
    const auto& v = o.at(k);
    if (nullable && v.is_null()) return "";
    if (!(v.*is)()) return std::string("bad type ") + k;
    return "";
  };
  std::string e;
  if (!(e = need(b, "device_id", &nlohmann::json::is_string)).empty()) return e;
  if (!(e = need(b, "last_sync_at", &nlohmann::json::is_string, true)).empty()) return e;
  if (!(e = need(b, "changes", &nlohmann::json::is_object)).empty()) return e;
  // b is const, where operator[] on an absent key is undefined, so "changes" has to be checked
  // before this line.
  const auto& ch = b["changes"];
  for (const char* k : {"feeds", "articles", "highlights", "reading_sessions"})
    if (!(e = need(ch, k, &nlohmann::json::is_array)).empty()) return e;
  for (const auto& a : ch["articles"]) {
    for (const char* k : {"url", "feed_url", "operation", "updated_at"})
      if (!(e = need(a, k, &nlohmann::json::is_string)).empty()) return e;
    if (!(e = need(a, "local_id", &nlohmann::json::is_number_integer)).empty()) return e;
    // The conversion throws on anything but a string, so it comes after the loop that checks the
    // type.
    std::string op = a["operation"];
    if (op != "mark_read" && op != "mark_unread" && op != "toggle_favorite") return "unknown op " + op;
  }
  for (const auto& s : ch["reading_sessions"]) {
    for (const char* k : {"operation", "article_url", "session_id", "started_at", "ended_at"})
      if (!(e = need(s, k, &nlohmann::json::is_string)).empty()) return e;
    if (!(e = need(s, "duration_seconds", &nlohmann::json::is_number_integer)).empty()) return e;
  }
  for (const auto& h : ch["highlights"])
    for (const char* k : {"operation", "article_url", "text", "created_at"})
      if (!(e = need(h, k, &nlohmann::json::is_string)).empty()) return e;
  for (const auto& f : ch["feeds"]) {
    for (const char* k : {"url", "operation", "updated_at"})
      if (!(e = need(f, k, &nlohmann::json::is_string)).empty()) return e;
    if (!(e = need(f, "data", &nlohmann::json::is_object)).empty()) return e;
  }
  return "";
}

}  // namespace

SyncServer::SyncServer() {
  // One handler takes every path for the three methods, so that requests to unknown routes are
  // logged too.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  svr_.Get(".*", h);
  svr_.Post(".*", h);
  svr_.Put(".*", h);
  // Binding happens before the thread starts, so port_ is set by the time the constructor returns.
  // listen_after_bind blocks, which is why it has a thread, and the wait below lets a test connect
  // at once.
  port_ = svr_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SyncServer::~SyncServer() {
  // Makes listen_after_bind return, without which the join would wait forever.
  svr_.stop();
  if (thread_.joinable()) thread_.join();
}

void SyncServer::script(const std::string& path, Script s) {
  std::lock_guard l(m_);
  // Replies for one path are used in the order they were added, once each. The path is matched
  // exactly, without its query, and whatever the method.
  scripts_[path].push_back(std::move(s));
}

std::vector<Recorded> SyncServer::requests() const {
  std::lock_guard l(m_);
  // A copy, since server threads may append to the log while the test reads it.
  return log_;
}

std::vector<Recorded> SyncServer::requests_to(const std::string& path) const {
  std::vector<Recorded> out;
  // requests() takes the lock and returns a copy, so none is held while filtering.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void SyncServer::clear_requests() {
  std::lock_guard l(m_);
  log_.clear();
}

void SyncServer::push_feed_change(nlohmann::json change) {
  std::lock_guard l(m_);
  // Sender 0 marks a change made by the server, which goes to every device with another id. The
  // record is sent as given, so it must already be in the form clients read. Feed records come
  // only from here: sync_full does not store uploaded feeds.
  changes_.push_back({next_seq_++, 0, "feeds", std::move(change)});
}

std::string SyncServer::issue_token(std::int64_t uid) {
  std::lock_guard l(m_);
  // Nothing is signed: a token is valid because the whole string is in tokens_. The count at the
  // end keeps two tokens of one user apart, the first ending in .sig0 and the next in .sig1.
  std::string t = "eyJhbGciOiJIUzI1NiJ9." + b64url(nlohmann::json{{"sub", uid}}.dump()) + ".sig" +
                  std::to_string(tokens_.size());
  tokens_[t] = uid;
  return t;
}

// Takes no lock itself, so the caller must hold m_, as answer does.
std::optional<std::int64_t> SyncServer::bearer_user(const httplib::Request& req) const {
  auto auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  auto it = tokens_.find(auth.substr(7));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void SyncServer::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  r.path = req.path;
  auto q = req.target.find('?');
  // Taken from the raw target, so the query is kept as sent, still percent-encoded.
  r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  r.body = req.body;
  // Header names are case-insensitive, so they are stored in lower case and tests look them up
  // that way.
  for (auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
  std::optional<Script> scripted;
  {
    // The lock ends with this block, before any scripted delay, so a slow reply does not hold up
    // other requests or the test's reading of the log.
    std::lock_guard l(m_);
    log_.push_back(r);
    auto it = scripts_.find(req.path);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = it->second.front();
      it->second.erase(it->second.begin());
    }
  }
  // A scripted reply skips answer altogether: no token is checked and no account, cursor or change
  // is touched.
  if (scripted) {
    if (scripted->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
    // This case ignores the scripted status and body: the header announces 100 bytes while the
    // content is one.
    if (scripted->close_connection) {
      res.status = 200;
      res.set_header("Connection", "close");
      res.set_header("Content-Length", "100");
      res.set_content("{", scripted->content_type);
      return;
    }
    res.status = scripted->status;
    res.set_content(scripted->body, scripted->content_type);
    return;
  }
  answer(req, res);
}

void SyncServer::answer(const httplib::Request& req, httplib::Response& res) {
  // Held for the whole answer, bearer_user and sync_full included, so that each sync reads and
  // extends the changes as one step.
  std::lock_guard l(m_);
  auto json_reply = [&](int status, const nlohmann::json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
  };
  const std::string& p = req.path;
  // These two routes come before the token check because they hand out the tokens.
  if (p == "/api/v1/auth/register" || p == "/api/v1/auth/login") {
    auto b = nlohmann::json::parse(req.body, nullptr, false);
    // Text that is not JSON parses to a discarded value, which is not an object. An absent key is
    // inserted as null by operator[] and fails is_string.
    if (!b.is_object() || !b["email"].is_string() || !b["password"].is_string()) {
      res.status = 400;
      res.set_content("bad credentials body", "text/plain");
      return;
    }
    std::string email = b["email"], pw = b["password"];
    std::int64_t uid;
    // The last letter tells the routes apart: "register" ends in r, "login" in n.
    if (p.back() == 'r') {
      if (accounts_.count(email)) {
        res.status = 409;
        res.set_content("email already registered", "text/plain");
        return;
      }
      uid = next_uid_++;
      accounts_[email] = {pw, uid};
    } else {
      auto it = accounts_.find(email);
      if (it == accounts_.end() || it->second.first != pw) {
        res.status = 401;
        res.set_content("wrong password", "text/plain");
        return;
      }
      uid = it->second.second;
    }
    // The same form as in issue_token, which locks m_ itself, while here m_ is already held.
    std::string t = "eyJhbGciOiJIUzI1NiJ9." + b64url(nlohmann::json{{"sub", uid}}.dump()) + ".sig" +
                    std::to_string(tokens_.size());
    tokens_[t] = uid;
    // The refresh token is not entered in tokens_, so it is refused as a bearer token.
    json_reply(200, {{"access_token", t}, {"refresh_token", "r-" + t}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    return;
  }
  auto uid = bearer_user(req);
  if (!uid) {
    res.status = 401;
    res.set_content("invalid token", "text/plain");
    return;
  }
  if (p == "/api/v1/devices/register") {
    auto b = nlohmann::json::parse(req.body);
    // Ids arrive as strings of digits and go back as numbers; stoll throws on other text.
    json_reply(201, {{"id", next_device_++}, {"user_id", std::stoll(b["user_id"].get<std::string>())},
                     {"device_type", b["device_type"]}, {"fingerprint", b["fingerprint"]},
                     {"machine_id", next_machine_++}, {"created_at", "2026-12-15T10:00:00Z"},
                     {"platform", b["platform"]}});
    return;
  }
  if (p == "/api/v1/segments/allocate") {
    auto b = nlohmann::json::parse(req.body);
    // Every call is given the same range, both ends included: 1999 - 1000 + 1 = 1000 ids.
    json_reply(200, {{"segment_id", 7}, {"user_id", std::stoll(b["user_id"].get<std::string>())},
                     {"device_id", std::stoll(b["device_id"].get<std::string>())}, {"segment_start", 1000},
                     {"segment_end", 1999}, {"segment_size", 1000}, {"allocation_seq", 1},
                     {"status", "active"}, {"created_at", "2026-12-15T10:00:00Z"}});
    return;
  }
  if (p == "/api/v1/segments/status") {
    json_reply(200, {{"device_id", std::stoll(req.get_param_value("device_id"))},
                     {"segments", nlohmann::json::array()}, {"total_segments", 0}, {"total_remaining", 0}});
    return;
  }
  if (p.rfind("/api/v1/articles/", 0) == 0) {
    auto b = nlohmann::json::parse(req.body);
    // The prefix is 17 characters long. In /api/v1/articles/42/x the next slash is at 19, so two
    // characters, "42", are read; with no further slash substr takes the rest.
    std::int64_t id = std::stoll(p.substr(17, p.find('/', 17) - 17));
    // An absent or non-boolean flag is answered as false, and nothing is stored.
    bool read = b["is_read"].is_boolean() ? b["is_read"].get<bool>() : false;
    bool fav = b["is_favorite"].is_boolean() ? b["is_favorite"].get<bool>() : false;
    // The time carries an offset, unlike the other replies: 18:00+08:00 is the same instant as
    // 10:00Z.
    nlohmann::json j = {{"article_id", id}, {"user_id", *uid}, {"is_read", read}, {"is_favorite", fav},
                        {"updated_at", "2026-12-15T18:00:00+08:00"}};
    if (read) j["read_at"] = "2026-12-15T10:00:00Z";
    json_reply(200, j);
    return;
  }
  if (p == "/api/v1/sync/full") {
    sync_full(*uid, req, res);
    return;
  }
  res.status = 404;
  res.set_content("no route " + p, "text/plain");
}

void SyncServer::sync_full(std::int64_t, const httplib::Request& req, httplib::Response& res) {
  auto b = nlohmann::json::parse(req.body, nullptr, false);
  if (b.is_discarded()) {
    res.status = 400;
    res.set_content("body is not JSON", "text/plain");
    return;
  }
  // Must pass before the fields below are read and converted.
  if (auto e = check_sync_body(b); !e.empty()) {
    res.status = 400;
    res.set_content(e, "text/plain");
    return;
  }
  std::int64_t device = std::stoll(b["device_id"].get<std::string>());
  // A device not seen before starts at 0 and so gets every numbered record that others made.
  std::int64_t seen = cursor_[device];
  // Answer what other devices (or the server) changed since this device's last sync.
  nlohmann::json out = {{"feeds", nlohmann::json::array()}, {"articles", nlohmann::json::array()},
                        {"highlights", nlohmann::json::array()}, {"reading_sessions", nlohmann::json::array()}};
  for (const auto& c : changes_)
    if (c.seq > seen && c.from_device != device) out[c.kind].push_back(c.record);
  // Store this device's uploads in the answer form other devices read.
  for (const auto& a : b["changes"]["articles"])
    changes_.push_back({next_seq_++, device, "articles",
                        {{"global_id", a["local_id"]}, {"article_id", a["local_id"]}, {"operation", a["operation"]},
                         {"url", a["url"]}, {"is_read", a["is_read"]}, {"is_favorite", a["is_favorite"]},
                         {"updated_at", a["updated_at"]}}});
  for (const auto& h : b["changes"]["highlights"]) {
    // The article id is read from the digits after the url's first ten characters; stoll throws if
    // none follow.
    std::string aurl = h["article_url"];
    // Stored as "add" whatever operation was uploaded, with created_at standing in when updated_at
    // is null or absent.
    changes_.push_back({next_seq_++, device, "highlights",
                        {{"global_id", h["local_id"]}, {"operation", "add"},
                         {"article_id", std::stoll(aurl.substr(10))}, {"text", h["text"]},
                         {"prefix", h["prefix"]}, {"suffix", h["suffix"]}, {"color", h["color"]},
                         {"context", h["context"]}, {"created_at", h["created_at"]},
                         {"updated_at", h["updated_at"].is_null() ? h["created_at"] : h["updated_at"]}}});
  }
  for (const auto& s : b["changes"]["reading_sessions"]) {
    std::string aurl = s["article_url"];
    changes_.push_back({next_seq_++, device, "reading_sessions",
                        {{"global_id", s["local_id"]}, {"operation", "add"}, {"article_id", std::stoll(aurl.substr(10))},
                         {"session_id", s["session_id"]}, {"started_at", s["started_at"]},
                         {"ended_at", s["ended_at"]}, {"duration_seconds", s["duration_seconds"]},
                         {"created_at", "2026-12-15T10:00:00Z"}}});
  }
  // Set after the uploads are stored, so it covers them as well as the records just sent. With
  // next_seq_ at 5 and the cursor at 2, records 3 and 4 are considered, two uploads become 5 and
  // 6, and the cursor ends at 6.
  cursor_[device] = next_seq_ - 1;
  // The id follows next_seq_, so a sync that uploads nothing can repeat the previous one; sync_at
  // is fixed.
  nlohmann::json reply = {{"sync_id", "sync-" + std::to_string(next_seq_)},
                          {"sync_at", "2026-12-15T10:00:00.120Z"},
                          {"server_changes", out},
                          {"conflicts", nlohmann::json::array()}};
  res.status = 200;
  res.set_content(reply.dump(), "application/json");
}

}  // namespace cv::testing
