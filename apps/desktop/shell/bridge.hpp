#pragma once
// What both shells do with a call from the page, whatever carries it: plugin calls are checked
// against the allow table and answered here (shell-open only inside its scope), application
// commands go to the dispatcher, and every answer comes back as one cmd::Reply. Files for the
// page, embedded or from the asset folder, are looked up here too. A shell keeps only its
// transport: how a call arrives and how the reply and the bytes travel back.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"

namespace cv {
struct AppState;
}

namespace cv::bridge {

// The part of a plugin call only the shell itself can carry out.
class Host {
 public:
  virtual ~Host() = default;
  // A command of the window group the allow table admits: its result (null for an action), or
  // nullopt when this shell's window does not do it.
  virtual std::optional<nlohmann::json> window_command(std::string_view command) = 0;
  // Opens an address shell-open's scope admits: nullopt once opened, else the failure text.
  virtual std::optional<std::string> open_address(const std::string& url) = 0;
};

// The deepest nesting of arrays and objects a page message may have; the page sends a few
// levels, and deeper input would only exhaust the stack of whatever walks the value.
inline constexpr int kMaxMessageDepth = 256;

// The largest call the page may send. Its largest argument is an OPML document the user picked;
// ten thousand subscriptions make some 3 MB of it, so this leaves ample headroom while keeping a
// hostile body from taking the program's memory.
inline constexpr std::size_t kMaxMessageBytes = 32u << 20;

// Reads a message the page sent: strict JSON (a repeated key is "duplicate field `x`"), nested
// no deeper than kMaxMessageDepth. Throws cv::json::DecodeError with the JSON error text.
nlohmann::json parse_message(std::string_view text);

// One call from the page. state is null while the start-up runs. A plugin call is answered
// before this returns; an application command may answer later, from a worker thread.
void call(Host& host, AppState* state, std::string_view name, nlohmann::json args, cmd::Responder respond,
          cmd::Payload payload = cmd::Payload::Json);

// A failed reply's text, as the window's bridge hands it to the page; bytes that are not UTF-8
// become U+FFFD.
std::string error_text(const cmd::Reply& reply);

struct Header {
  std::string_view name;
  std::string value;
};

struct File {
  std::string bytes;
  std::string mime;
  // What the shell sends with the bytes besides their type: the entry page's content-security
  // policy, and for an asset the policy that keeps it inert.
  std::vector<Header> headers;
};

// A file of the embedded page, by request path ("/" is the entry page); nullopt when absent.
std::optional<File> page_file(std::string_view path);

// A file under <data_dir>/assets by the asset protocol's percent-encoded path (see
// policy::resolve_asset_path), with the headers that let it be shown but never run: a feed's
// SVG logo opened on its own must not script the program's own origin. Throws cv::Error with
// the refusal text when it is out of scope, or "asset protocol not ready" while state is null.
File asset_file(const AppState* state, std::string_view encoded_path);

}  // namespace cv::bridge
