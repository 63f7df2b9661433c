#include "platform/http.hpp"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/quitting.hpp"
#include "platform/transfer_loop.hpp"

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

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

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

  ~Transfer() override {
    if (easy) curl_easy_cleanup(easy);
  }

  Error failure(ErrorKind kind, const std::string& what, const std::string& detail) const {
    std::string msg = what + " for url (" + shown + ")";
    if (!detail.empty()) msg += ": " + detail;
    return Error(kind, std::move(msg), shown);
  }

  Outcome outcome(LoopEnd how, CURLcode rc) {
    if (how == LoopEnd::Quitting) return {std::nullopt, failure(ErrorKind::Connect, "error sending request", rt::kQuitting)};
    if (how == LoopEnd::Done && rc == CURLE_OK) {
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
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_err);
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
  std::string name = lower_ascii(trim(body.substr(0, colon)));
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


// ---- charset decoding ----

void to_u_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                  UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset/close/clone: nothing to write
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Labels that browsers read as windows-1252; ICU would read them as strict Latin-1 and lose
// the curly quotes and dashes that such pages carry in 0x80-0x9F.
bool is_latin1_label(const std::string& l) {
  static const char* kLabels[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",
                                  "cp819",      "ibm819",    "iso-ir-100", "csisolatin1",
                                  "us-ascii",   "ascii",     "iso_8859-1:1987", "cp1252",
                                  "x-cp1252"};
  for (const char* k : kLabels)
    if (l == k) return true;
  return false;
}

std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  std::string ct = *content_type;
  std::string lower = lower_ascii(ct);
  size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    size_t p = pos + 7;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    if (p < lower.size() && lower[p] == '=') {
      ++p;
      while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
      std::string value;
      if (p < lower.size() && lower[p] == '"') {
        size_t end = lower.find('"', p + 1);
        value = lower.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
      } else {
        size_t end = lower.find_first_of("; \t", p);
        value = lower.substr(p, end == std::string::npos ? std::string::npos : end - p);
      }
      value = std::string(trim(value));
      if (!value.empty()) return value;
      return std::nullopt;
    }
    pos = p;
  }
  return std::nullopt;
}

std::string decode_with(const char* icu_name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || conv == nullptr) return {};
  ucnv_setToUCallBack(conv, to_u_replace, nullptr, nullptr, nullptr, &status);
  std::u16string out;
  out.resize(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  size_t used = 0;
  for (;;) {
    status = U_ZERO_ERROR;
    UChar* dst = reinterpret_cast<UChar*>(out.data()) + used;
    UChar* dst_end = reinterpret_cast<UChar*>(out.data()) + out.size();
    ucnv_toUnicode(conv, &dst, dst_end, &src, src_end, nullptr, true, &status);
    used = static_cast<size_t>(dst - reinterpret_cast<UChar*>(out.data()));
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  ucnv_close(conv);
  out.resize(used);
  std::string utf8;
  icu::UnicodeString(false, reinterpret_cast<const UChar*>(out.data()), static_cast<int32_t>(out.size()))
      .toUTF8String(utf8);
  return utf8;
}

// The encoding named in a leading XML declaration, e.g. `<?xml version="1.0" encoding="GBK"?>`.
// Only an ASCII-compatible declaration is read: a UTF-16 or UTF-32 body carries a byte-order mark,
// and such a name in bytes that read as ASCII is wrong, so it is ignored.
std::optional<std::string> xml_declared_encoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return std::nullopt;
  size_t end = bytes.find("?>");
  if (end == std::string_view::npos || end > 1024) return std::nullopt;
  std::string decl = lower_ascii(bytes.substr(0, end));
  size_t p = decl.find("encoding");
  if (p == std::string::npos) return std::nullopt;
  p += 8;
  while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  if (p >= decl.size() || decl[p] != '=') return std::nullopt;
  ++p;
  while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return std::nullopt;
  size_t close = decl.find(decl[p], p + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string name = decl.substr(p + 1, close - p - 1);
  if (name.empty() || name.rfind("utf-16", 0) == 0 || name.rfind("utf-32", 0) == 0) return std::nullopt;
  return name;
}

// The ICU converter for a charset label, or nothing when ICU does not know the label.
std::optional<std::string> converter_for(const std::string& label) {
  if (is_latin1_label(label)) return "windows-1252";
  UErrorCode status = U_ZERO_ERROR;
  UConverter* probe = ucnv_open(label.c_str(), &status);
  bool known = U_SUCCESS(status) && probe != nullptr;
  if (probe) ucnv_close(probe);
  if (known) return label;
  return std::nullopt;
}

std::string decode_by(std::string_view bytes, const std::optional<std::string>& content_type,
                      bool consult_xml_declaration) {
  auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
  if (starts("\xEF\xBB\xBF")) return decode_with("UTF-8", bytes.substr(3));
  if (starts("\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2));
  if (starts("\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2));
  if (auto cs = charset_of(content_type))
    if (auto name = converter_for(*cs)) return decode_with(name->c_str(), bytes);
  if (consult_xml_declaration)
    if (auto declared = xml_declared_encoding(bytes))
      if (auto name = converter_for(*declared)) return decode_with(name->c_str(), bytes);
  return decode_with("UTF-8", bytes);
}

}  // namespace

bool allowed_scheme(std::string_view url) {
  std::string l = lower_ascii(trim(url).substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

bool holds_nul(std::string_view url) { return url.find('\0') != std::string_view::npos; }

std::string decode_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  return decode_by(bytes, content_type, false);
}

std::string decode_xml_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  return decode_by(bytes, content_type, true);
}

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

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return refuse(t->failure(ErrorKind::Builder, "builder error", "could not create a transfer"));
  for (const auto& [k, v] : req.headers) {
    std::string line = k + (v.empty() ? ";" : ": " + v);
    curl_slist* next = curl_slist_append(t->header_list.get(), line.c_str());
    if (next == nullptr) return refuse(t->failure(ErrorKind::Builder, "builder error", "out of memory"));
    (void)t->header_list.release();
    t->header_list.reset(next);
  }
  t->req = std::move(req);
  t->sink = std::move(sink);
  t->done = std::move(done);
  const Request& r = t->req;
  // The time limits are the loop's: they count from when the transfer starts on the wire and
  // stand still while it waits for room for its body.
  t->whole = r.timeout.value_or(impl_->opts.timeout);
  t->head = r.head_timeout;
  t->keeps_body = !t->sink;

  CURL* c = t->easy;
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(impl_->opts.max_redirects));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  if (t->header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list.get());
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
  }
  submit(std::move(t));
}

}  // namespace cv::http
