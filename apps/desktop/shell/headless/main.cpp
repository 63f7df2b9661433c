// corvella-headless [--port N]: the program without a window, serving the command bridge, the
// event stream and the page on 127.0.0.1. For tests and tooling.
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"
#include "logging/logging_setup.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/shell_policy.hpp"
#include "shell/headless/headless_shell.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw cv::Error("no random bytes for the bridge token");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool token_matches(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool authorized(const httplib::Request& req, const std::string& token, bool allow_query) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0 && token_matches(auth.substr(7), token)) return true;
  return allow_query && req.has_param("token") && token_matches(req.get_param_value("token"), token);
}

// The asset scope: only files whose real path lies under <data_dir>/assets.
std::optional<fs::path> asset_in_scope(const fs::path& data_dir, const std::string& requested) {
  fs::path p(requested);
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(data_dir / "assets", ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return real;
}

int parse_port(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    if (a == "--port" && i + 1 < argc) v = argv[++i];
    else if (a.rfind("--port=", 0) == 0) v = a.substr(7);
    else return -1;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 0 || n > 65535) return -1;
    port = static_cast<int>(n);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int port = parse_port(argc, argv);
  if (port < 0) {
    std::fprintf(stderr, "usage: corvella-headless [--port N]\n");
    return 2;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  cv::headless::HeadlessShell shell(io);

  std::shared_ptr<cv::AppState> state;
  try {
    state = cv::setup_hook(shell);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    cv::log::flush();
    return 101;
  }

  const std::string token = random_token();
  httplib::Server server;

  server.Post(R"(/invoke/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, token, false)) {
      res.status = 401;
      return;
    }
    std::string name = req.matches[1];
    json args = json::object();
    auto payload = cv::cmd::Payload::Json;
    if (req.get_header_value("Content-Type").rfind("application/octet-stream", 0) == 0) {
      payload = cv::cmd::Payload::Bytes;
    } else if (!req.body.empty()) {
      try {
        args = json::parse(req.body);
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(json(fmt::format("invalid JSON body: {}", e.what())).dump(), "application/json");
        return;
      }
    }
    // The few plugin commands the page uses, answered as the window's shell answers them.
    if (auto plugin = cv::policy::parse_plugin_command(name)) {
      const std::string full = plugin->group + "|" + plugin->command;
      if (!cv::policy::plugin_allowed(*plugin)) {
        res.status = 400;
        res.set_content(json(cv::policy::acl_error(name)).dump(), "application/json");
      } else if (full == "shell|open" && args.is_object() && args.value("path", json()).is_string()) {
        std::string url = args["path"].get<std::string>();
        if (cv::policy::shell_open_allowed(url)) {
          shell.open_url(url);
          res.status = 200;
          res.set_content("null", "application/json");
        } else {
          res.status = 400;
          res.set_content(json(cv::policy::shell_open_error()).dump(), "application/json");
        }
      } else {
        res.status = 400;
        res.set_content(json(fmt::format("Command {} not found", name)).dump(), "application/json");
      }
      return;
    }
    auto reply = std::make_shared<std::promise<cv::cmd::Reply>>();
    auto answered = reply->get_future();
    // Immediate commands run on the event loop, as with the window.
    asio::post(io, [&, name, args, reply, payload] {
      cv::cmd::invoke(*state, name, args, [reply](cv::cmd::Reply r) { reply->set_value(std::move(r)); }, payload);
    });
    while (answered.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (io.stopped()) {
        res.status = 503;
        return;
      }
    }
    cv::cmd::Reply r = answered.get();
    res.status = r.ok ? 200 : 400;
    res.set_content(r.value.dump(), "application/json");
  });

  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, token, true)) {
      res.status = 401;
      return;
    }
    auto sub = shell.events().subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mutex);
          sub->ready.wait_for(lock, std::chrono::seconds(15), [&] { return sub->closed || !sub->queue.empty(); });
          if (sub->closed) {
            sink.done();
            return true;
          }
          std::string out;
          if (sub->queue.empty()) out = ": keep-alive\n\n";
          while (!sub->queue.empty()) {
            out += "data: " + sub->queue.front() + "\n\n";
            sub->queue.pop_front();
          }
          lock.unlock();
          return sink.is_writable() && sink.write(out.data(), out.size());
        },
        [&shell, sub](bool) { shell.events().unsubscribe(sub); });
  });

  server.Get(R"(/asset/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The path arrives percent-decoded by the server.
    auto file = asset_in_scope(state->data_dir, req.matches[1]);
    if (!file) {
      res.status = 403;
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    res.set_content(bytes, cv::assets::mime_for(file->native()));
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto asset = cv::assets::Index::embedded().resolve(req.path);
    if (!asset) {
      res.status = 404;
      return;
    }
    if (asset->is_entry_page()) res.set_header("Content-Security-Policy", cv::assets::content_security_policy());
    res.set_content(asset->bytes, asset->mime);
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::thread server_thread([&] { server.listen_after_bind(); });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    LOG_INFO("corvella", "Stopping on signal");
    work.reset();
    io.stop();
  });

  std::printf("listening http://127.0.0.1:%d/ token=%s\n", bound, token.c_str());
  std::fflush(stdout);

  io.run();

  shell.events().close_all();
  server.stop();
  server_thread.join();
  cv::shutdown_app(*state);
  cv::log::flush();
  std::fflush(stdout);
  return 0;
}
