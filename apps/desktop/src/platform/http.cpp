#include "platform/http.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "formats/ascii_text.hpp"
#include "platform/os_error.hpp"
#include "platform/quitting.hpp"
#include "platform/transfer_loop.hpp"
#include "platform/worker_pool.hpp"

namespace cv::http {

namespace {

using ascii::trim;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

size_t on_header(char* data, size_t size, size_t n, void* user);
size_t on_body(char* data, size_t size, size_t n, void* user);

// One request on the transfer loop, and libcurl's callbacks for it. Everything here but the
// constructor runs on the loop's thread.
struct Transfer final : LoopTransfer {
  Request req;
  BodySink sink;  // empty: the body is kept in resp.body
  Done done;
  std::string shown;  // the address as errors show it
  Response resp;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::size_t received = 0;
  bool sink_stopped = false;
  // Head of the response currently arriving.
  long hop_status = 0;
  bool hop_has_location = false;
  std::vector<std::pair<std::string, std::string>> hop_headers;
  int hops = 0;  // header blocks of redirects that were followed
  bool body_too_large = false;
  int max_redirects = 10;

  ~Transfer() override {
    if (easy) curl_easy_cleanup(easy);
  }

  // The easy handle is made only as the transfer's turn comes: thousands may wait for theirs.
  bool prepare() override {
    easy = curl_easy_init();
    if (easy == nullptr) return false;
    for (const auto& [k, v] : req.headers) {
      std::string line = k + (v.empty() ? ";" : ": " + v);
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next == nullptr) return false;
      (void)header_list.release();
      header_list.reset(next);
    }
    CURL* c = easy;
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    }
    return true;
  }

  Error failure(ErrorKind kind, const std::string& what, const std::string& detail) const {
    std::string msg = what + " for url (" + shown + ")";
    if (!detail.empty()) msg += ": " + detail;
    return Error(kind, std::move(msg), shown);
  }

  Outcome outcome(LoopEnd how, CURLcode rc) {
    if (how == LoopEnd::Quitting) return {std::nullopt, failure(ErrorKind::Connect, "error sending request", rt::kQuitting)};
    if (how == LoopEnd::Done && rc == CURLE_OK && easy) {
      // A HEAD request or an empty body may end without a blank line being seen by us.
      if (!head_done) resp.headers = std::move(hop_headers);
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
      char* eff = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
      resp.url = eff ? eff : req.url;
      return {std::move(resp), std::nullopt};
    }
    return {std::nullopt, error_of(how, rc)};
  }

  Error error_of(LoopEnd how, CURLcode rc) const {
    const std::string body_limit = "response body exceeds the limit of " + std::to_string(req.max_body) + " bytes";
    if (body_too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return failure(ErrorKind::Body, "error decoding response body", body_limit);
    if (sink_stopped) return failure(ErrorKind::Body, "error decoding response body", "the body was refused");
    if (how == LoopEnd::TimedOut || rc == CURLE_OPERATION_TIMEDOUT) {
      if (head_done) return failure(ErrorKind::Body, "error decoding response body", "operation timed out");
      return failure(ErrorKind::Timeout, "error sending request", "operation timed out");
    }
    switch (rc) {
      case CURLE_TOO_MANY_REDIRECTS:
        return failure(ErrorKind::Redirect, "error following redirect", "too many redirects");
      case CURLE_UNSUPPORTED_PROTOCOL:
        if (hops > 0) return failure(ErrorKind::Redirect, "error following redirect", "URL scheme is not allowed");
        return failure(ErrorKind::Builder, "builder error", "URL scheme is not allowed");
      case CURLE_URL_MALFORMAT:
        if (hops > 0) return failure(ErrorKind::Redirect, "error following redirect", "invalid redirect URL");
        return failure(ErrorKind::Builder, "builder error", "invalid URL");
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return failure(ErrorKind::Connect, "error sending request",
                       "error trying to connect: dns error: failed to lookup address information");
      case CURLE_COULDNT_CONNECT: {
        long os_err = 0;
        if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_err);
        std::string why = os_err ? os_error_text(static_cast<int>(os_err)) : std::string(errbuf);
        return failure(ErrorKind::Connect, "error sending request", "error trying to connect: tcp connect error: " + why);
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return failure(ErrorKind::Connect, "error sending request",
                       std::string("error trying to connect: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
      default:
        break;
    }
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (head_done) return failure(ErrorKind::Body, "error decoding response body", detail);
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
      return failure(ErrorKind::Connect, "error sending request", "connection closed before message completed");
    return failure(ErrorKind::Connect, "error sending request", detail);
  }

  void ended(LoopEnd how, CURLcode code, std::shared_ptr<BodyShare> share) override {
    Outcome out = outcome(how, code);
    if (out.response) out.response->held = std::move(share);
    try {
      done(std::move(out));
    } catch (...) {
      // A caller's callback must not end the loop's thread.
    }
  }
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
    bool redirect = t->req.follow_redirects && t->hop_has_location &&
                    (t->hop_status == 301 || t->hop_status == 302 || t->hop_status == 303 ||
                     t->hop_status == 307 || t->hop_status == 308);
    if (t->hop_status >= 100 && t->hop_status < 200) return size * n;
    if (redirect) {
      ++t->hops;
      return size * n;
    }
    t->head_done = true;
    t->resp.status = t->hop_status;
    t->resp.headers = std::move(t->hop_headers);
    t->hop_headers.clear();
    return size * n;
  }
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = ascii::lower(trim(body.substr(0, colon)));
  std::string value(trim(body.substr(colon + 1)));
  if (name == "location") t->hop_has_location = true;
  t->hop_headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->received + len > t->req.max_body) {
    t->body_too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  if (!t->sink) {
    // The same bytes come again once the transfer goes on.
    if (!t->take_room(len)) return CURL_WRITEFUNC_PAUSE;
    t->resp.body.append(data, len);
  } else if (!t->sink(t->resp, std::string_view(data, len))) {
    t->sink_stopped = true;
    return 0;
  }
  t->received += len;
  return len;
}


}  // namespace

bool allowed_scheme(std::string_view url) {
  std::string l = ascii::lower(trim(url).substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

bool holds_nul(std::string_view url) { return url.find('\0') != std::string_view::npos; }

std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = ascii::lower(name);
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
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opts = opts;
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opts; }

Response Client::send(const Request& req) const { return send_to(req, {}); }

Response Client::send_to(const Request& req, const BodySink& sink) const {
  struct Wait {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Outcome> outcome;
  } wait;
  // The sink runs on the loop's thread while this one waits, so what it refers to stays.
  start(req, [&wait](Outcome out) {
    std::lock_guard lock(wait.mutex);
    wait.outcome = std::move(out);
    wait.ended.notify_one();
  }, sink);
  {
    // The transfer holds no worker: another may start meanwhile for the page's commands.
    rt::WaitingOutside outside;
    std::unique_lock lock(wait.mutex);
    wait.ended.wait(lock, [&] { return wait.outcome.has_value(); });
  }
  if (wait.outcome->error) throw std::move(*wait.outcome->error);
  return std::move(*wait.outcome->response);
}

Outcome outcome_of(const Client& client, const Request& req) {
  try {
    return {client.send(req), std::nullopt};
  } catch (const Error& e) {
    return {std::nullopt, e};
  }
}

void Client::start(Request req, Done done, BodySink sink) const {
  auto t = std::make_unique<Transfer>();
  // An error's text ends at a NUL as it is passed on, so a NUL of the address is shown as %00.
  for (char c : redact_url(req.url)) c == '\0' ? t->shown += "%00" : t->shown += c;
  auto refuse = [&](const Error& e) { done(Outcome{std::nullopt, e}); };
  if (!allowed_scheme(req.url)) return refuse(t->failure(ErrorKind::Builder, "builder error", "URL scheme is not allowed"));
  if (holds_nul(req.url)) return refuse(t->failure(ErrorKind::Builder, "builder error", "invalid URL"));
  if (rt::quitting()) return refuse(t->failure(ErrorKind::Connect, "error sending request", rt::kQuitting));

  t->req = std::move(req);
  t->sink = std::move(sink);
  t->done = std::move(done);
  t->max_redirects = impl_->opts.max_redirects;
  // The time limits are the loop's: they count from when the transfer starts on the wire and
  // stand still while it waits for room for its body.
  t->whole = t->req.timeout.value_or(impl_->opts.timeout);
  t->head = t->req.head_timeout;
  t->keeps_body = !t->sink;
  t->transfer_class = impl_->opts.transfer_class;
  submit(std::move(t));
}

}  // namespace cv::http
