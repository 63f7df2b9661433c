#include "shell/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "formats/error.hpp"
#include "formats/json_decode.hpp"
#include "formats/utf8.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/shell_policy.hpp"

namespace cv::bridge {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

cmd::Reply answer(json value) { return {true, cmd::ordered_json(std::move(value))}; }
cmd::Reply refuse(std::string text) { return {false, cmd::ordered_json(std::move(text))}; }

// Events reach the page whether it listens or not, so a listen only needs an id the page can
// hand back to unlisten.
std::uint64_t next_listener_id() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

std::string string_member(const json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

json join_paths(const json& args) {
  fs::path joined;
  if (args.is_object() && args.contains("paths"))
    for (const auto& part : args.at("paths")) {
      if (!part.is_string()) throw cv::Error("plugin:path|join takes text parts only");
      joined /= part.get<std::string>();
    }
  return joined.string();
}

// The plugin calls the page uses; the rest of the allow table answers that it is not available.
cmd::Reply plugin_call(Host& host, const policy::PluginCommand& p, std::string_view name, const json& args) {
  if (!policy::plugin_allowed(p)) return refuse(policy::acl_error(name));
  if (p.group == "window") {
    if (auto out = host.window_command(p.command)) return answer(std::move(*out));
    return refuse(fmt::format("plugin:window|{} is not available in this window", p.command));
  }
  if (p.group == "event" && (p.command == "listen" || p.command == "unlisten"))
    return answer(p.command == "listen" ? json(next_listener_id()) : json(nullptr));
  if (p.group == "path" && p.command == "join") return answer(join_paths(args));
  if (p.group == "shell" && p.command == "open") {
    std::string url = string_member(args, "path");
    if (!policy::shell_open_allowed(url)) return refuse(policy::shell_open_error());
    if (auto failure = host.open_address(url)) return refuse(std::move(*failure));
    return answer(nullptr);
  }
  return refuse(fmt::format("plugin:{}|{} is not available in this program", p.group, p.command));
}

// A malformed argument must not escape into the transport's callback: it becomes the reply.
cmd::Reply guarded_plugin_call(Host& host, const policy::PluginCommand& p, std::string_view name, const json& args) {
  try {
    return plugin_call(host, p, name, args);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}

// How deep the text nests its arrays and objects, counted before any value is built; brackets
// inside strings do not count.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

json parse_message(std::string_view text) {
  if (nesting_depth(text) > kMaxMessageDepth)
    throw cv::json::DecodeError(fmt::format("nesting deeper than {} levels", kMaxMessageDepth));
  return cv::json::parse_strict(text);
}

void call(Host& host, AppState* state, std::string_view name, json args, cmd::Responder respond,
          cmd::Payload payload) {
  if (auto plugin = policy::parse_plugin_command(name)) {
    respond(guarded_plugin_call(host, *plugin, name, args));
    return;
  }
  if (!state) {
    respond(refuse("the application is still starting"));
    return;
  }
  cmd::invoke(*state, name, std::move(args), std::move(respond), payload);
}

std::string error_text(const cmd::Reply& reply) {
  if (reply.value.is_string()) return cv::utf8::sanitize(reply.value.get<std::string>());
  return reply.value.dump(-1, ' ', false, cmd::ordered_json::error_handler_t::replace);
}

std::optional<File> page_file(std::string_view path) {
  auto asset = assets::Index::embedded().resolve(path);
  if (!asset) return std::nullopt;
  File file{std::move(asset->bytes), std::move(asset->mime), {}};
  if (asset->is_entry_page()) file.headers.push_back({"Content-Security-Policy", assets::content_security_policy()});
  return file;
}

File asset_file(const AppState* state, std::string_view encoded_path) {
  if (!state) throw cv::Error("asset protocol not ready");
  fs::path file = policy::resolve_asset_path(state->data_dir, encoded_path);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Images draw (inline styles and data: pictures included), nothing runs, and no browser
  // second-guesses the type from the bytes.
  return File{std::move(bytes),
              assets::mime_for(file.string()),
              {{"Content-Security-Policy",
                "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox"},
               {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace cv::bridge
