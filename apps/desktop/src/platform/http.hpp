#pragma once
// The shared HTTP client. Every transfer runs on the process's one transfer loop
// (transfer_loop.hpp); a client holds the options its requests start with.
// Only http and https are fetched, redirects are followed at most 10 times (each hop a request of
// its own, its host looked up by the loop), TLS peer and host checks stay on, and every body has a
// size cap (exceeding it is a failure, never a truncation).
// Bodies arrive decoded: gzip and deflate are asked for and decoded here, the cap and the room
// for bodies count what they decode to, and the room counts what their decoders hold too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/error.hpp"
#include "platform/charset.hpp"
#include "platform/transfer_class.hpp"

namespace cv::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;
  // Whole-request time-out; unset = the client's own (30 s by default).
  std::optional<std::chrono::milliseconds> timeout;
  // Time allowed until the response head (status line and headers) has arrived.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::size_t max_body = 64u << 20;
  bool follow_redirects = true;
  // One of many requests that one action asks for at once (an article's images): of the wire
  // and the lookups kept for the user's transfers, such requests leave part to the user's
  // other actions, which would otherwise wait behind them.
  bool one_of_many = false;
};

class BodyShare;

struct Response {
  long status = 0;
  std::string url;  // final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // as decoded from its Content-Encoding; the charset is left as sent
  // The share of the process's room for bodies that this body takes: given back when the last
  // copy of the response goes, so a caller that parses the body keeps the response until then.
  std::shared_ptr<BodyShare> held;

  bool success() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  // The body decoded as text: a byte-order mark first, else the Content-Type charset, else
  // UTF-8; undecodable bytes become U+FFFD.
  std::string text() const;
  // The same for an XML document: when the header names no known charset, the encoding of the
  // XML declaration decides before UTF-8 does.
  std::string xml_text() const;
};

enum class ErrorKind {
  Builder,   // the request could not be built (bad URL, refused scheme)
  Connect,   // connection, DNS or TLS failure
  Timeout,   // a time-out before or while the response came
  Redirect,  // too many redirects, or a redirect to a refused scheme
  Body,      // the response head came but the body could not be read (or was too large)
  Status,    // raised only by callers that treat an HTTP status as a failure
};

// Error texts (the message of http::Error), with URL the request's address, user name and password
// removed:
//   "builder error for url (URL): URL scheme is not allowed"     (not http/https)
//   "builder error for url (URL): invalid URL"
//   "error sending request for url (URL): operation timed out"   (no response head in time)
//   "error sending request for url (URL): error trying to connect: tcp connect error: <os text> (os error N)"
//   "error sending request for url (URL): error trying to connect: dns error: failed to lookup address information"
//   "error sending request for url (URL): error trying to connect: dns error: lookup timed out"  (kind Timeout)
//   "error sending request for url (URL): error trying to connect: <TLS failure>"
//   "error sending request for url (URL): connection closed before message completed"
//   "error following redirect for url (URL): too many redirects"
//   "error following redirect for url (URL): URL scheme is not allowed"
//   "error decoding response body for url (URL): operation timed out"  (head came, body late)
//   "error decoding response body for url (URL): response body exceeds the limit of N bytes"
//   "error decoding response body for url (URL): Unrecognized content encoding type: <codings>"
//   "error decoding response body for url (URL): Error while processing content unencoding: <why>"
class Error : public cv::Error {
 public:
  Error(ErrorKind kind, std::string message, std::string url = {})
      : cv::Error(std::move(message)), kind_(kind), url_(std::move(url)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  // True when the failure happened before the response head arrived.
  bool before_response() const { return kind_ != ErrorKind::Body && kind_ != ErrorKind::Status; }
  // True for a body that the connection cut short after the head had come (the peer closed or
  // reset it, or the time-out ran out), not one refused for what it held (too large, a coding
  // that cannot be read).
  bool cut_short() const { return cut_short_; }
  Error& mark_cut_short() {
    cut_short_ = true;
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string url_;
  bool cut_short_ = false;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  int max_redirects = 10;
  TransferClass transfer_class = TransferClass::User;  // of every request sent through the client
};

// Receives a response body piece by piece as it arrives; the response passed in already holds
// the status and headers of the head. Returning false stops the transfer. It runs inside
// libcurl's callback, so it must not throw.
using BodySink = std::function<bool(const Response& head, std::string_view bytes)>;

// How a transfer started with Client::start ended: its response, or the error send would throw.
struct Outcome {
  std::optional<Response> response;
  std::optional<Error> error;
};
// Called once when the transfer has ended. It runs on the transfer loop's thread (or at once on
// the caller's, for a request that cannot be started), so it must be quick and must not block:
// it hands the outcome on.
using Done = std::function<void(Outcome)>;

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs the request; throws http::Error. A non-2xx status is a normal response.
  Response send(const Request& req) const;
  // As send, but the body goes to sink instead of Response::body (which stays empty), so a large
  // body is never held whole; the same limits, time-outs and errors apply. When the sink stops
  // the transfer, the error is of kind Body.
  Response send_to(const Request& req, const BodySink& sink) const;
  // Starts the request and returns at once; done gets its outcome. A sink, if given, runs on the
  // transfer loop's thread, so it must be quick too. Nothing waits on a thread meanwhile: a
  // stalled peer holds a socket only.
  void start(Request req, Done done, BodySink sink = {}) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// client.send as an outcome: the response, or the http::Error it threw.
Outcome outcome_of(const Client& client, const Request& req);
// The requests sent together; their outcomes, in the order of the requests, once all have ended.
std::vector<Outcome> outcomes_of(const Client& client, std::vector<Request> reqs);

// Whether the client sends to this address at all: http and https only.
bool allowed_scheme(std::string_view url);

// Whether nothing answered at the address: the connection was refused or closed before a
// response, TLS failed, or the time ran out. A name that was not found, or whose lookup timed
// out, is no such failure: another address on the same host would not be found either.
bool nobody_answered(const Error& e);

// Whether the address holds a NUL byte. libcurl reads an address up to its first NUL, so such an
// address would fetch another one than it names: it is refused as an invalid URL, as libcurl
// refuses the other control characters.
bool holds_nul(std::string_view url);

// Whether a text cannot stand in a header value: a control character other than tab would end
// the header line and start another one. Request headers are sent as given, so a caller refuses
// such a value before it builds the request.
bool bad_header_value(std::string_view value);

// Removes user name and password from a URL (for log lines).
std::string redact_url(std::string_view url);

}  // namespace cv::http
