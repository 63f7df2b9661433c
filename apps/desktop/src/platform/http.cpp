#include "platform/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/quitting.hpp"
#include "platform/transfer_sockets.hpp"

namespace cv::http {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  const BodySink* sink = nullptr;  // none: the body is kept in resp->body
  std::size_t received = 0;
  bool sink_stopped = false;
  bool follow = true;
  // Head of the response currently arriving.
  long hop_status = 0;
  bool hop_has_location = false;
  std::vector<std::pair<std::string, std::string>> hop_headers;
  int hops = 0;          // header blocks of redirects that were followed
  bool head_done = false;
  bool body_too_large = false;
  bool head_timed_out = false;
  bool quit = false;
  std::chrono::steady_clock::time_point started;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->hop_headers.clear();
    t->hop_has_location = false;
    t->hop_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      for (char c : code)
        if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
      t->hop_status = v;
    }
    return size * n;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    // End of one head: informational and followed redirect heads are not the response's head.
    bool redirect = t->follow && t->hop_has_location &&
                    (t->hop_status == 301 || t->hop_status == 302 || t->hop_status == 303 ||
                     t->hop_status == 307 || t->hop_status == 308);
    if (t->hop_status >= 100 && t->hop_status < 200) return size * n;
    if (redirect) {
      ++t->hops;
      return size * n;
    }
    t->head_done = true;
    t->resp->status = t->hop_status;
    t->resp->headers = std::move(t->hop_headers);
    t->hop_headers.clear();
    return size * n;
  }
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = lower_ascii(trim(body.substr(0, colon)));
  std::string value(trim(body.substr(colon + 1)));
  if (name == "location") t->hop_has_location = true;
  t->hop_headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->received + len > t->req->max_body) {
    t->body_too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->received += len;
  if (t->sink == nullptr) {
    t->resp->body.append(data, len);
  } else if (!(*t->sink)(*t->resp, std::string_view(data, len))) {
    t->sink_stopped = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A stalled server must not hold a worker (and the program's exit) for the whole time-out.
  if (rt::quitting()) {
    t->quit = true;
    return 1;
  }
  if (!t->head_done && t->req->head_timeout &&
      std::chrono::steady_clock::now() - t->started >= *t->req->head_timeout) {
    t->head_timed_out = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

bool allowed_scheme(std::string_view url) {
  std::string l = lower_ascii(trim(url).substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

bool holds_nul(std::string_view url) { return url.find('\0') != std::string_view::npos; }

std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

std::string Response::text() const { return decode_text(body, header("content-type")); }

std::string Response::xml_text() const { return decode_xml_text(body, header("content-type")); }

bool bad_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out += authority.substr(at + 1);
  out += url.substr(auth_end);
  return out;
}

struct Client::Impl {
  ClientOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opts = opts;
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) throw cv::Error("Failed to create HTTP client");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

const ClientOptions& Client::options() const { return impl_->opts; }

Response Client::send(const Request& req) const { return send_to(req, {}); }

Response Client::send_to(const Request& req, const BodySink& sink) const {
  // An error's text ends at a NUL as it is passed on, so a NUL of the address is shown as %00.
  std::string shown;
  for (char c : redact_url(req.url)) c == '\0' ? shown += "%00" : shown += c;
  auto fail = [&](ErrorKind kind, const std::string& what, const std::string& detail) -> Error {
    std::string msg = what + " for url (" + shown + ")";
    if (!detail.empty()) msg += ": " + detail;
    return Error(kind, std::move(msg), shown);
  };
  if (!allowed_scheme(req.url))
    throw fail(ErrorKind::Builder, "builder error", "URL scheme is not allowed");
  if (holds_nul(req.url)) throw fail(ErrorKind::Builder, "builder error", "invalid URL");

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw fail(ErrorKind::Builder, "builder error", "could not create a transfer");
  CURL* c = h.get();

  Response resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  t.sink = sink ? &sink : nullptr;
  t.follow = req.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + (v.empty() ? ";" : ": " + v);
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw fail(ErrorKind::Builder, "builder error", "out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  const auto timeout = req.timeout.value_or(impl_->opts.timeout);
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(impl_->opts.max_redirects));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(impl_->opts.max_idle_per_host));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_transfer_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &close_transfer_socket);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  }

  t.started = std::chrono::steady_clock::now();
  if (rt::quitting()) throw fail(ErrorKind::Connect, "error sending request", rt::kQuitting);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    // A HEAD request or an empty body may end without a blank line being seen by us.
    if (!t.head_done) resp.headers = std::move(t.hop_headers);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    resp.url = eff ? eff : req.url;
    return resp;
  }

  // Aborted from the progress call, or its socket shut down as quitting began.
  if (t.quit || rt::quitting()) throw fail(ErrorKind::Connect, "error sending request", rt::kQuitting);
  const std::string body_limit =
      "response body exceeds the limit of " + std::to_string(req.max_body) + " bytes";
  if (t.body_too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw fail(ErrorKind::Body, "error decoding response body", body_limit);
  if (t.sink_stopped) throw fail(ErrorKind::Body, "error decoding response body", "the body was refused");
  if (t.head_timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.head_done) throw fail(ErrorKind::Body, "error decoding response body", "operation timed out");
    throw fail(ErrorKind::Timeout, "error sending request", "operation timed out");
  }
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      throw fail(ErrorKind::Redirect, "error following redirect", "too many redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (t.hops > 0)
        throw fail(ErrorKind::Redirect, "error following redirect", "URL scheme is not allowed");
      throw fail(ErrorKind::Builder, "builder error", "URL scheme is not allowed");
    case CURLE_URL_MALFORMAT:
      if (t.hops > 0)
        throw fail(ErrorKind::Redirect, "error following redirect", "invalid redirect URL");
      throw fail(ErrorKind::Builder, "builder error", "invalid URL");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw fail(ErrorKind::Connect, "error sending request",
                 "error trying to connect: dns error: failed to lookup address information");
    case CURLE_COULDNT_CONNECT: {
      long os_err = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_err);
      std::string why = os_err ? os_error_text(static_cast<int>(os_err)) : std::string(errbuf);
      throw fail(ErrorKind::Connect, "error sending request",
                 "error trying to connect: tcp connect error: " + why);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      throw fail(ErrorKind::Connect, "error sending request",
                 std::string("error trying to connect: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    default:
      break;
  }
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (t.head_done) throw fail(ErrorKind::Body, "error decoding response body", detail);
  if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
    throw fail(ErrorKind::Connect, "error sending request", "connection closed before message completed");
  throw fail(ErrorKind::Connect, "error sending request", detail);
}

}  // namespace cv::http
