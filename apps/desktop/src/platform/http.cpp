#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>

#include "formats/ascii_text.hpp"
#include "platform/body_decoding.hpp"
#include "platform/os_error.hpp"
#include "platform/quitting.hpp"
#include "platform/transfer_loop.hpp"
#include "platform/url_parts.hpp"
#include "platform/worker_pool.hpp"

namespace cv::http {

namespace {

using ascii::trim;

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

size_t on_header(char* data, size_t size, size_t n, void* user);
size_t on_body(char* data, size_t size, size_t n, void* user);

// The encodings asked for. Bodies are decoded here, not by libcurl, which would keep all it
// decoded from a read outside the room when a transfer pauses for room; what servers send
// though it was not asked for (br, zstd, a coding applied twice) is read all the same.
constexpr const char* kAcceptEncoding = "gzip, deflate";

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
  std::optional<std::string> hop_location;
  std::vector<std::pair<std::string, std::string>> hop_headers;
  int hops = 0;  // redirects met, each followed unless it was one too many
  bool redirecting = false;  // the head in is a redirect to follow
  std::optional<Error> hop_error;  // a redirect that could not be followed
  std::optional<UrlParts> first;   // the site the request was made to, read at its first hop
  std::optional<UrlParts> login;   // the user and password its address named, if it did
  bool body_too_large = false;
  int max_redirects = 10;
  // The body's content codings, read from the response's head.
  std::unique_ptr<BodyDecoder> decoder;  // none: the body is kept as it comes
  std::string coding_error;              // the body cannot be decoded
  bool coding_refused = false;           // nor the head taken, body or none
  // Decoded bytes not yet kept, waiting for room: at most one step of the decoder, held by it. A
  // body is decoded a step at a time, and the room is asked for each step before it is kept: a
  // bomb that decodes a read of 16 KB to 16 MB then holds one step beyond the room, not 16 MB.
  std::string_view decoded;
  // Raw bytes handed to the decoder, and those answered to libcurl as taken. A paused read comes
  // again from its first byte; what of it the decoder already has is not given to it twice.
  std::uint64_t raw_decoded = 0, raw_taken = 0;
  // Work done on the body and not yet told to the loop (see give_way): the bytes kept, or for a
  // decoded body the bytes read and decoded at every stage.
  std::size_t untold = 0;

  ~Transfer() override {
    if (easy) curl_easy_cleanup(easy);
  }

  // The easy handle is made only as the transfer's turn comes: thousands may wait for theirs.
  // Each hop of a redirect sets it up again, for the address and the request of that hop.
  bool prepare() override {
    if (easy) curl_easy_reset(easy);
    else easy = curl_easy_init();
    if (easy == nullptr) return false;
    header_list.reset();
    const bool first_site = at_first_site();
    // A login given in the address is forgotten once a hop has left its site, as with libcurl;
    // headers given go again to a hop that comes back.
    if (!first_site) login.reset();
    for (const auto& [k, v] : req.headers) {
      if (!first_site && is_credential(k)) continue;
      std::string line = k + (v.empty() ? ";" : ": " + v);
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next == nullptr) return false;
      (void)header_list.release();
      header_list.reset(next);
    }
    CURL* c = easy;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl: the transfer loop looks up each hop's host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    // A login given in the first address goes with the hops to its site that name none.
    if (hops > 0 && first_site && login && !url_parts(url).value_or(UrlParts{}).user) {
      curl_easy_setopt(c, CURLOPT_USERNAME, login->user->c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, login->password.value_or("").c_str());
    }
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

  // The hop that just ended was a redirect to follow: sets up the request of the next one, as
  // browsers make it.
  bool next_hop() override {
    if (!redirecting) return false;
    redirecting = false;
    if (hops > max_redirects) {
      hop_error = failure(ErrorKind::Redirect, "error following redirect", "too many redirects");
      return false;
    }
    const std::optional<std::string> next = resolve_reference(url, hop_location.value_or(""));
    if (!next || holds_nul(*next)) {
      hop_error = failure(ErrorKind::Redirect, "error following redirect", "invalid redirect URL");
      return false;
    }
    if (!allowed_scheme(*next)) {
      hop_error = failure(ErrorKind::Redirect, "error following redirect", "URL scheme is not allowed");
      return false;
    }
    // 301 and 302 turn a POST into a GET, 303 any method but HEAD; the body goes with it.
    const bool to_get = hop_status == 303 ? req.method != "GET" && req.method != "HEAD"
                                          : (hop_status == 301 || hop_status == 302) && req.method == "POST";
    if (to_get) {
      req.method = "GET";
      req.body.reset();
      drop_headers({"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    url = *next;
    hop_ended_early = false;
    return true;
  }

  // Credentials are for the site they were given to (the first address's scheme, host and port),
  // not for wherever it redirects.
  bool at_first_site() {
    if (!first) {
      first = url_parts(req.url).value_or(UrlParts{});
      if (first->user) login = first;
    }
    const auto here = url_parts(url);
    return here && !first->host.empty() && here->scheme == first->scheme && here->host == first->host &&
           here->port == first->port;
  }

  static bool is_credential(std::string_view header) {
    const std::string name = ascii::lower(header);
    return name == "authorization" || name == "cookie" || name == "proxy-authorization";
  }

  void drop_headers(std::initializer_list<std::string_view> names) {
    std::erase_if(req.headers, [&](const auto& header) {
      const std::string name = ascii::lower(header.first);
      for (std::string_view n : names)
        if (name == n) return true;
      return false;
    });
  }

  Error failure(ErrorKind kind, const std::string& what, const std::string& detail) const {
    std::string msg = what + " for url (" + shown + ")";
    if (!detail.empty()) msg += ": " + detail;
    return Error(kind, std::move(msg), shown);
  }

  Outcome outcome(LoopEnd how, CURLcode rc) {
    if (how == LoopEnd::Quitting) return {std::nullopt, failure(ErrorKind::Connect, "error sending request", rt::kQuitting)};
    if (how == LoopEnd::Done && hop_error) return {std::nullopt, *hop_error};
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
    if (!coding_error.empty()) return failure(ErrorKind::Body, "error decoding response body", coding_error);
    if (how == LoopEnd::LookupTimedOut)
      return failure(ErrorKind::Timeout, "error sending request",
                     "error trying to connect: dns error: lookup timed out");
    if (how == LoopEnd::TimedOut || rc == CURLE_OPERATION_TIMEDOUT) {
      if (head_done)
        return failure(ErrorKind::Body, "error decoding response body", "operation timed out").mark_cut_short();
      return failure(ErrorKind::Timeout, "error sending request", "operation timed out");
    }
    switch (rc) {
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
    if (head_done) return failure(ErrorKind::Body, "error decoding response body", detail).mark_cut_short();
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
      return failure(ErrorKind::Connect, "error sending request", "connection closed before message completed");
    return failure(ErrorKind::Connect, "error sending request", detail);
  }

  // Chooses how the body is decoded from the head's Content-Encoding.
  void choose_coding() {
    std::vector<std::string_view> values;
    for (const auto& [name, value] : resp.headers)
      if (name == "content-encoding") values.push_back(value);
    // What the decoder holds is counted in the room for bodies, as the body is.
    BodyCoding coding = body_coding(values, [this](std::size_t bytes) { return hold_decoder_room(bytes); });
    decoder = std::move(coding.decoder);
    coding_error = std::move(coding.error);
    coding_refused = coding.refuse_head;
  }

  enum class Kept { Yes, Paused, Stopped };
  // Keeps decoded body bytes, within the body's cap and the room, or hands them to the sink.
  Kept keep(std::string_view bytes) {
    if (received + bytes.size() > req.max_body) {
      body_too_large = true;
      return Kept::Stopped;
    }
    if (!sink) {
      if (!take_room(bytes.size())) return Kept::Paused;
      resp.body.append(bytes);
    } else if (!sink(resp, bytes)) {
      sink_stopped = true;
      return Kept::Stopped;
    }
    received += bytes.size();
    return Kept::Yes;
  }

  // Whether the transfer gives way to the others for this turn of the loop before it takes in
  // more: its read comes again at a later turn, as after a pause for room.
  bool giving_way() { return give_way(std::exchange(untold, 0)); }

  // One read of a compressed body. Returns what the write callback answers.
  size_t decode_read(std::string_view raw) {
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(raw_decoded - raw_taken, raw.size()));
    for (;;) {
      if (!decoded.empty()) {
        const Kept kept = keep(decoded);
        // Paused: libcurl keeps this read and hands it over again; nothing of it is taken twice.
        if (kept == Kept::Paused) return CURL_WRITEFUNC_PAUSE;
        if (kept == Kept::Stopped) return 0;
        decoded = {};
      }
      // A decoder may still have work in hand once the read is all taken: it gives way too.
      if (giving_way()) return CURL_WRITEFUNC_PAUSE;
      const BodyDecoder::Step step = decoder->step(raw.substr(at));
      at += step.consumed;
      raw_decoded += step.consumed;
      untold += step.work;
      if (step.error) {
        coding_error = std::string("Error while processing content unencoding: ") + step.error;
        return 0;
      }
      decoded = step.decoded;
      // The loop resumes the transfer once room is given back, as for its body.
      if (step.waits_for_room && decoded.empty()) return CURL_WRITEFUNC_PAUSE;
      if (!decoded.empty() || step.work > 0) continue;
      // With nothing more to do, the decoder stops only once it has taken all of the read.
      if (at == raw.size()) break;
      coding_error = "Error while processing content unencoding: the decoder stopped short";
      return 0;
    }
    raw_taken += raw.size();
    return raw.size();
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
    t->hop_location.reset();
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
    // libcurl follows any 3xx that names where to go.
    if (t->hop_status >= 100 && t->hop_status < 200) return size * n;
    if (t->req.follow_redirects && t->hop_location && t->hop_status >= 300 && t->hop_status < 400) {
      ++t->hops;
      t->redirecting = true;
      // A redirect's own body is never needed, and it may never end: the hop ends with its head.
      t->hop_ended_early = true;
      return 0;
    }
    t->head_done = true;
    t->resp.status = t->hop_status;
    t->resp.headers = std::move(t->hop_headers);
    t->hop_headers.clear();
    t->choose_coding();
    return t->coding_refused ? 0 : size * n;
  }
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = ascii::lower(trim(body.substr(0, colon)));
  std::string value(trim(body.substr(colon + 1)));
  // The first Location that names something is the one followed, as libcurl has it.
  if (name == "location" && !value.empty() && !t->hop_location) t->hop_location = value;
  t->hop_headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view bytes(data, size * n);
  // Returning 0 makes libcurl stop with a write error; the transfer says which.
  if (!t->coding_error.empty()) return 0;
  if (t->decoder) return t->decode_read(bytes);
  if (t->giving_way()) return CURL_WRITEFUNC_PAUSE;
  switch (t->keep(bytes)) {
    case Transfer::Kept::Yes:
      t->untold += bytes.size();
      return bytes.size();
    case Transfer::Kept::Paused:
      return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once the transfer goes on
    case Transfer::Kept::Stopped:
      break;
  }
  return 0;
}


}  // namespace

bool allowed_scheme(std::string_view url) {
  std::string l = ascii::lower(trim(url).substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

bool nobody_answered(const Error& e) {
  if (e.kind() != ErrorKind::Connect && e.kind() != ErrorKind::Timeout) return false;
  const std::string_view text = e.what();
  return text.find(": dns error: ") == std::string_view::npos && text.find(rt::kQuitting) == std::string_view::npos;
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

std::vector<Outcome> outcomes_of(const Client& client, std::vector<Request> reqs) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::optional<Outcome>> outcomes;
    std::size_t open = 0;
  } wait;
  wait.outcomes.resize(reqs.size());
  wait.open = reqs.size();
  for (std::size_t i = 0; i < reqs.size(); ++i)
    client.start(std::move(reqs[i]), [&wait, i](Outcome out) {
      std::lock_guard lock(wait.mutex);
      wait.outcomes[i] = std::move(out);
      --wait.open;
      wait.ended.notify_one();
    });
  {
    rt::WaitingOutside outside;
    std::unique_lock lock(wait.mutex);
    wait.ended.wait(lock, [&] { return wait.open == 0; });
  }
  std::vector<Outcome> out;
  out.reserve(wait.outcomes.size());
  for (auto& o : wait.outcomes) out.push_back(std::move(*o));
  return out;
}

void Client::start(Request req, Done done, BodySink sink) const {
  auto t = std::make_unique<Transfer>();
  // An error's text ends at a NUL as it is passed on, so a NUL of the address is shown as %00.
  for (char c : redact_url(req.url)) c == '\0' ? t->shown += "%00" : t->shown += c;
  auto refuse = [&](const Error& e) { done(Outcome{std::nullopt, e}); };
  if (!allowed_scheme(req.url)) return refuse(t->failure(ErrorKind::Builder, "builder error", "URL scheme is not allowed"));
  if (holds_nul(req.url)) return refuse(t->failure(ErrorKind::Builder, "builder error", "invalid URL"));
  if (rt::quitting()) return refuse(t->failure(ErrorKind::Connect, "error sending request", rt::kQuitting));

  t->url = req.url;
  t->req = std::move(req);
  t->sink = std::move(sink);
  t->done = std::move(done);
  t->max_redirects = impl_->opts.max_redirects;
  // The time limits are the loop's: they count from the transfer's turn (transfer_loop.hpp) and
  // stand still while it waits for room for its body.
  t->whole = t->req.timeout.value_or(impl_->opts.timeout);
  t->head = t->req.head_timeout;
  t->transfer_class = impl_->opts.transfer_class;
  t->one_of_many = t->req.one_of_many;
  submit(std::move(t));
}

}  // namespace cv::http
