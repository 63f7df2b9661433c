#include "shell/headless/routes.hpp"

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string_view>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "shell/bridge.hpp"

namespace cv::headless {
using nlohmann::json;

namespace {

bool token_matches(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool authorized(const httplib::Request& req, const std::string& token, bool allow_query) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0 && token_matches(auth.substr(7), token)) return true;
  return allow_query && req.has_param("token") && token_matches(req.get_param_value("token"), token);
}

// Every reply is valid JSON: a bad byte in a text (an error that quotes the request) becomes
// U+FFFD rather than a failed reply.
template <class Json>
void reply_json(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

bool served_host(const httplib::Request& req, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string value = req.get_header_value("Host");
  std::string_view host = value;
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0);
}

void refuse_host(httplib::Response& res, int port) {
  reply_json(res, 421, json(fmt::format("only 127.0.0.1:{0} and localhost:{0} are served here", port)));
}

// At most this much is written in one turn, so a subscriber closed for falling behind is noticed
// between writes.
constexpr std::size_t kEventWriteBytes = 64 * 1024;

// One turn of an /events stream: waits up to 15 s for messages, then writes them (or a
// keep-alive comment). False ends the stream.
bool write_events(EventHub::Subscriber& sub, httplib::DataSink& sink) {
  std::unique_lock lock(sub.mutex);
  sub.ready.wait_for(lock, std::chrono::seconds(15), [&] { return sub.closed || !sub.queue.empty(); });
  if (sub.closed) {
    sink.done();
    return true;
  }
  std::string out;
  if (sub.queue.empty()) out = ": keep-alive\n\n";
  while (!sub.queue.empty() && out.size() < kEventWriteBytes) {
    out += "data: " + sub.queue.front() + "\n\n";
    sub.queued_bytes -= sub.queue.front().size();
    sub.queue.pop_front();
  }
  lock.unlock();
  return sink.is_writable() && sink.write(out.data(), out.size());
}

enum class BodyRead { Whole, TooLarge, Cut };

// Reads the request body through reader into body, stopping as soon as it would pass
// kMaxMessageBytes.
BodyRead read_capped_body(const httplib::ContentReader& reader, std::string& body) {
  bool within = true;
  bool complete = reader([&](const char* data, std::size_t n) {
    within = n <= bridge::kMaxMessageBytes - body.size();
    if (within) body.append(data, n);
    return within;
  });
  return !within ? BodyRead::TooLarge : complete ? BodyRead::Whole : BodyRead::Cut;
}

void refuse_too_large(httplib::Response& res) {
  reply_json(res, 413, json(fmt::format("request body larger than {} bytes", bridge::kMaxMessageBytes)));
}

void send_file(httplib::Response& res, const bridge::File& file) {
  for (const auto& h : file.headers) res.set_header(std::string(h.name), h.value);
  res.set_content(file.bytes, file.mime);
}

// The answer to a call that is refused before any of its body is read: a wrong token, a declared
// size past the cap, or a multipart form, which the page never sends. False when it may go on.
bool refused_unread(const Routes& routes, const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, routes.token, false)) {
    res.status = 401;
    return true;
  }
  if (req.has_header("Content-Length") &&
      req.get_header_value<std::uint64_t>("Content-Length") > bridge::kMaxMessageBytes) {
    refuse_too_large(res);
    return true;
  }
  if (req.is_multipart_form_data()) {
    reply_json(res, 400, json("multipart form bodies are not accepted"));
    return true;
  }
  return false;
}

}  // namespace

void serve_invoke(const Routes& routes, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  if (refused_unread(routes, req, res)) return;
  std::string body;
  switch (read_capped_body(reader, body)) {
    case BodyRead::Whole: break;
    case BodyRead::TooLarge: refuse_too_large(res); return;
    case BodyRead::Cut: reply_json(res, 400, json("incomplete request body")); return;
  }
  std::string name = req.matches[1];
  json args = json::object();
  auto payload = cmd::Payload::Json;
  if (req.get_header_value("Content-Type").rfind("application/octet-stream", 0) == 0) {
    payload = cmd::Payload::Bytes;
  } else if (!body.empty()) {
    try {
      args = bridge::parse_message(body);
    } catch (const std::exception& e) {
      reply_json(res, 400, json(fmt::format("invalid JSON body: {}", e.what())));
      return;
    }
  }
  auto reply = std::make_shared<std::promise<cmd::Reply>>();
  auto answered = reply->get_future();
  // Calls run on the event loop, as with the window.
  asio::post(routes.io, [&routes, name, args = std::move(args), reply, payload]() mutable {
    bridge::call(routes.shell, &routes.state, name, std::move(args),
                 [reply](cmd::Reply r) { reply->set_value(std::move(r)); }, payload);
  });
  while (answered.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (routes.io.stopped()) {
      res.status = 503;
      return;
    }
  }
  cmd::Reply r = answered.get();
  reply_json(res, r.ok ? 200 : 400, r.value);
}

void serve_events(const Routes& routes, const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, routes.token, true)) {
    res.status = 401;
    return;
  }
  auto sub = routes.shell.events().subscribe();
  if (!sub) {
    reply_json(res, 503, json(fmt::format("no more than {} event streams at once", EventHub::kMaxSubscribers)));
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [sub](std::size_t, httplib::DataSink& sink) { return write_events(*sub, sink); },
      [&hub = routes.shell.events(), sub](bool) { hub.unsubscribe(sub); });
}

void serve_asset(const Routes& routes, const httplib::Request& req, httplib::Response& res) {
  // The scope decodes the path itself, as the window's asset protocol does, so it gets the
  // request target as sent rather than the server's decoded path.
  constexpr std::string_view kPrefix = "/asset/";
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(kPrefix)) {
    res.status = 403;
    return;
  }
  try {
    send_file(res, bridge::asset_file(&routes.state, target.substr(kPrefix.size())));
  } catch (const std::exception&) {
    res.status = 403;
  }
}

void serve_page(const httplib::Request& req, httplib::Response& res) {
  auto file = bridge::page_file(req.path);
  if (!file) {
    res.status = 404;
    return;
  }
  send_file(res, *file);
}

void install_routes(httplib::Server& server, const Routes& routes) {
  using Req = httplib::Request;
  using Res = httplib::Response;
  using Reader = httplib::ContentReader;
  server.set_pre_routing_handler([&routes](const Req& req, Res& res) {
    if (served_host(req, routes.port)) return httplib::Server::HandlerResponse::Unhandled;
    refuse_host(res, routes.port);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that asks before it sends a body ("Expect: 100-continue") learns of a refusal at
  // once, instead of being told to go on and then refused with its body unread.
  server.set_expect_100_continue_handler([&routes](const Req& req, Res& res) {
    if (!served_host(req, routes.port)) {
      refuse_host(res, routes.port);
      return res.status;
    }
    if (req.method == "POST" && req.path.rfind("/invoke/", 0) == 0 && refused_unread(routes, req, res))
      return res.status;
    return 100;
  });
  server.Post(R"(/invoke/([^/]+))",
              [&routes](const Req& req, Res& res, const Reader& reader) { serve_invoke(routes, req, res, reader); });
  // No other route takes a body, so none is read.
  auto unknown = [](const Req&, Res& res, const Reader&) { res.status = 404; };
  server.Post(R"(/.*)", unknown);
  server.Put(R"(/.*)", unknown);
  server.Patch(R"(/.*)", unknown);
  server.Delete(R"(/.*)", unknown);
  server.Get("/events", [&routes](const Req& req, Res& res) { serve_events(routes, req, res); });
  server.Get(R"(/asset/(.+))", [&routes](const Req& req, Res& res) { serve_asset(routes, req, res); });
  server.Get(R"(/.*)", serve_page);
}

}  // namespace cv::headless
