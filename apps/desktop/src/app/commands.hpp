#pragma once
// The command surface: the fixed table of the command names with their placement (immediate on
// the event-loop thread, or spawned on a worker), and the registry the bodies add themselves to.
//
// A body lives in its subsystem's file and registers with
//
//   CV_COMMAND(get_articles) {
//     auto input = ctx.args.required<GetArticlesInput>("input");
//     ...
//     return result_json;            // nlohmann::ordered_json; throw cv::Error("text") to fail
//   }
//
// Names without a registered body answer "Command <name> not found".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "formats/json_decode.hpp"
#include "platform/shell.hpp"

namespace cv::cmd {

using ordered_json = nlohmann::ordered_json;

enum class Mode { Immediate, Spawned };

// A page-side channel passed as an argument ({"__channel": N}).
struct Channel {
  std::uint64_t id = 0;
  Shell* shell = nullptr;
  void send(const nlohmann::ordered_json& message) const {
    if (shell) shell->send_channel(id, message);
  }
};

// The argument object of one call, with the dispatcher's error frame around decode failures.
class Args {
 public:
  // bytes_payload: the call carried raw bytes instead of an argument object, so no key can be read.
  Args(std::string_view command, const nlohmann::json& object, Shell* shell, bool bytes_payload = false)
      : command_(command), object_(object), shell_(shell), bytes_payload_(bytes_payload) {}

  template <class T>
  T required(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) fail(key, missing_text(key));
    try {
      return json::decode<T>(*v);
    } catch (const json::DecodeError& e) {
      fail(key, e.what());
    }
  }
  // Missing or null -> nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (bytes_payload_) fail(key, missing_text(key));
    if (!v || v->is_null()) return std::nullopt;
    try {
      return json::decode<T>(*v);
    } catch (const json::DecodeError& e) {
      fail(key, e.what());
    }
  }
  Channel channel(std::string_view key) const;

  const nlohmann::json& raw() const { return object_; }
  std::string_view command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing_text(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view description) const;

  std::string_view command_;
  const nlohmann::json& object_;
  Shell* shell_;
  bool bytes_payload_;
};

struct Context {
  AppState& state;
  const Args& args;
};

using Body = std::function<ordered_json(Context&)>;

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

const std::vector<CommandInfo>& command_table();
std::optional<Mode> mode_of(std::string_view name);

// Registers a body for a name of the table (called from static initialisers).
bool register_body(std::string_view name, Body body);

// Answer of one call: ok with the JSON value, or the error text.
struct Reply {
  bool ok;
  ordered_json value;  // result (keys in record order), or a JSON string holding the error text
};
using Responder = std::function<void(Reply)>;

// Dispatches one call. Immediate commands run on the calling thread (the event loop) and answer
// before returning; spawned commands run on the runtime's workers. Returns false when the name
// is not registered (the responder then has been called with "Command <name> not found").
// Payload::Bytes: the call carried raw bytes; a body that reads any argument then fails with the
// bytes-payload description.
enum class Payload { Json, Bytes };
bool invoke(AppState& state, std::string_view name, nlohmann::json args, Responder respond,
            Payload payload = Payload::Json);

// Ids travel as decimal strings.
inline nlohmann::json id_json(std::int64_t id) { return std::to_string(id); }
inline nlohmann::json opt_id_json(const std::optional<std::int64_t>& id) {
  return id ? nlohmann::json(std::to_string(*id)) : nlohmann::json(nullptr);
}

}  // namespace cv::cmd

#define CV_COMMAND_CAT2(a, b) a##b
#define CV_COMMAND_CAT(a, b) CV_COMMAND_CAT2(a, b)
#define CV_COMMAND(name)                                                               \
  static ::cv::cmd::ordered_json cv_command_body_##name(::cv::cmd::Context& ctx);        \
  [[maybe_unused]] static const bool CV_COMMAND_CAT(cv_command_registered_, name) =     \
      ::cv::cmd::register_body(#name, &cv_command_body_##name);                          \
  static ::cv::cmd::ordered_json cv_command_body_##name([[maybe_unused]] ::cv::cmd::Context& ctx)
