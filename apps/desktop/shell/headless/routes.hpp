#pragma once
// The headless shell's HTTP transport, one function per route: POST /invoke/<command> (token in
// the Authorization header), GET /events (Server-Sent Events, token in the header or ?token=),
// GET /asset/<percent-encoded path> and the embedded page for every other GET.
#include <httplib.h>

#include <string>

#include <asio/io_context.hpp>

#include "app/app_state.hpp"
#include "shell/headless/headless_shell.hpp"

namespace cv::headless {

struct Routes {
  asio::io_context& io;  // the event loop, where every call runs
  HeadlessShell& shell;
  AppState& state;
  std::string token;
  int port;  // the listening port: only 127.0.0.1:port and localhost:port are answered
};

// Every route first answers 421 to a request whose Host is not the listening address, so a page
// that reached 127.0.0.1 through a name of its own (DNS rebinding) is refused.
// 401 without the token and 413 for a body over bridge::kMaxMessageBytes, both before the body
// is read; 400 with the JSON error text; 200 with the JSON result.
void serve_invoke(const Routes& routes, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
void serve_events(const Routes& routes, const httplib::Request& req, httplib::Response& res);
// 403 for anything outside the asset scope.
void serve_asset(const Routes& routes, const httplib::Request& req, httplib::Response& res);
void serve_page(const httplib::Request& req, httplib::Response& res);

// routes must outlive the server.
void install_routes(httplib::Server& server, const Routes& routes);

}  // namespace cv::headless
