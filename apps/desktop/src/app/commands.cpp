/*
 * Finds a command by name, runs its body and hands the outcome to the caller's responder. Bodies
 * enter the registry through register_body during static initialisation; the table separately
 * fixes which names exist and where each runs. invoke needs both: it looks up the mode, copies the
 * body out of the registry, then calls run_body either directly or on a worker. run_body wraps the
 * arguments in Args and turns whatever the body throws into an error Reply, so a failing command
 * still answers.
 */
#include "app/commands.hpp"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "platform/runtime.hpp"

namespace cv::cmd {
namespace {

using enum Mode;

// A body registered under a name that is not listed here is never reached, because invoke asks
// mode_of first. Names must stay shorter than 32 bytes to fit the length groups in mode_of.
const std::vector<CommandInfo> kTable = {
    {"get_data_dir", Immediate},
    {"change_data_dir", Spawned},
    {"select_data_dir_dialog", Spawned},
    {"get_settings", Immediate},
    {"update_settings", Immediate},
    {"write_log", Immediate},
    {"open_log_directory", Immediate},
    {"add_feed", Spawned},
    {"get_feeds", Immediate},
    {"search_feeds", Immediate},
    {"delete_feed", Immediate},
    {"refresh_feed", Spawned},
    {"mark_feed_all_read", Immediate},
    {"update_feed_category", Immediate},
    {"update_feed_title", Immediate},
    {"update_feed", Immediate},
    {"sync_all_feeds", Spawned},
    {"cancel_sync", Immediate},
    {"refresh_feed_logo", Spawned},
    {"get_feed_logo_path", Immediate},
    {"get_feed_stats", Immediate},
    {"export_opml", Immediate},
    {"export_opml_to_file", Spawned},
    {"import_opml", Spawned},
    {"get_last_sync_info", Immediate},
    {"get_articles", Immediate},
    {"get_article", Spawned},
    {"mark_article_read", Immediate},
    {"mark_article_favorite", Immediate},
    {"download_article_image", Spawned},
    {"get_article_images", Immediate},
    {"prefetch_article_content", Spawned},
    {"get_highlights", Immediate},
    {"get_highlights_by_article", Immediate},
    {"create_highlight", Immediate},
    {"delete_highlight", Immediate},
    {"run_cleanup", Immediate},
    {"get_cleanup_stats", Immediate},
    {"start_reading_session", Immediate},
    {"update_reading_session", Immediate},
    {"end_reading_session", Immediate},
    {"get_reading_stats", Immediate},
    {"get_ai_settings", Immediate},
    {"update_ai_settings", Immediate},
    {"validate_api_key", Immediate},
    {"get_available_models", Immediate},
    {"run_ai", Spawned},
    {"export_article_to_obsidian", Spawned},
    {"get_obsidian_settings", Immediate},
    {"update_obsidian_settings", Immediate},
    {"login", Spawned},
    {"register", Spawned},
    {"logout", Spawned},
    {"get_login_status", Spawned},
    {"get_sync_config", Spawned},
    {"set_server_url", Spawned},
    {"register_device", Spawned},
    {"allocate_segment", Spawned},
    {"get_segment_status", Spawned},
    {"create_feed", Spawned},
    {"list_feeds", Spawned},
    {"pin_feed", Spawned},
    {"update_read_status", Spawned},
    {"update_favorite_status", Spawned},
    {"perform_sync", Spawned},
};

// The transparent comparator std::less<> lets body_of search with a string_view without building a
// string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Body, std::less<>> bodies;
};

// A function-local static, because register_body is called from static initialisers of other
// source files, whose order is not fixed; a plain global might not be constructed yet.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a copy, so the lock is released before the body runs and a long command does not block
// other lookups.
std::optional<Body> body_of(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bodies.find(name);
  if (it == r.bodies.end()) return std::nullopt;
  return it->second;
}

Reply run_body(AppState& state, std::string_view name, const nlohmann::json& args,
               const Body& body, Payload payload) {
  // Static because Args keeps a reference to its object. Null arguments are read as an empty
  // object, so a missing key is reported by name.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  Args a(name, args.is_null() ? kEmpty : args, state.shell, payload == Payload::Bytes);
  Context ctx{state, a};
  try {
    return Reply{true, body(ctx)};
  } catch (const std::exception& e) {
    return Reply{false, ordered_json(std::string(e.what()))};
  } catch (...) {
    return Reply{false, ordered_json("unknown error")};
  }
}

}  // namespace

const std::vector<CommandInfo>& command_table() { return kTable; }

std::optional<Mode> mode_of(std::string_view name) {
  // Names are grouped by length so a lookup is one length test and a few byte comparisons.
  static const auto by_length = [] {
    // at() throws for a name of 32 bytes or more, so an oversized table entry shows up at the
    // first lookup. The pointers stay valid because kTable is const.
    std::array<std::vector<const CommandInfo*>, 32> groups{};
    for (const auto& c : kTable) groups.at(c.name.size()).push_back(&c);
    return groups;
  }();
  // Guards the index below. A 6-byte name, for example, is then compared with "run_ai" and
  // "logout" only, and equal lengths keep memcmp within both names.
  if (name.size() >= by_length.size()) return std::nullopt;
  for (const CommandInfo* c : by_length[name.size()])
    if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c->mode;
  return std::nullopt;
}

// A second registration under the same name replaces the first. The result is there so that
// CV_COMMAND can initialise a static bool with the call, which is what makes it run at start-up.
bool register_body(std::string_view name, Body body) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies[std::string(name)] = std::move(body);
  return true;
}

Channel Args::channel(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || bytes_payload_) fail(key, missing_text(key));
  // Accepts {"__channel": 7}; a negative or fractional number is refused, as the id is unsigned.
  if (!v->is_object() || !v->contains("__channel") || !(*v)["__channel"].is_number_unsigned())
    fail(key, fmt::format("invalid type: {}, expected a channel", json::unexpected(*v)));
  return Channel{(*v)["__channel"].get<std::uint64_t>(), shell_};
}

// Null stands for a bytes payload, an argument that is not an object, or an absent key. A key
// holding JSON null still gives a pointer, which is why optional tests is_null itself. The pointer
// reaches into object_ and lives no longer than it.
const nlohmann::json* Args::find(std::string_view key) const {
  if (bytes_payload_ || !object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing_text(std::string_view key) const {
  if (bytes_payload_)
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key);
  return fmt::format("command {} missing required key {}", command_, key);
}

// For a missing key the full text reads "invalid args `newDir` for command `change_data_dir`:
// command change_data_dir missing required key newDir".
void Args::fail(std::string_view key, std::string_view description) const {
  throw cv::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description));
}

bool invoke(AppState& state, std::string_view name, nlohmann::json args, Responder respond,
            Payload payload) {
  auto mode = mode_of(name);
  auto body = mode ? body_of(name) : std::nullopt;
  if (!mode || !body) {
    respond(Reply{false, ordered_json(fmt::format("Command {} not found", name))});
    return false;
  }
  if (*mode == Mode::Immediate) {
    respond(run_body(state, name, args, *body, payload));
    return true;
  }
  rt::Runtime& runtime = runtime_of(state);
  // Shared so that a command no worker could be had for still answers, with that error.
  auto answer = std::make_shared<Responder>(std::move(respond));
  try {
    // The name is copied and the arguments and body are moved in, since the call returns before
    // the worker is done. The state is held by reference and must outlive every spawned command.
    runtime.spawn([&state, n = std::string(name), args = std::move(args), b = std::move(*body), answer, payload] {
      (*answer)(run_body(state, n, args, b, payload));
    });
  } catch (const std::exception& e) {
    (*answer)(Reply{false, ordered_json(std::string(e.what()))});
  }
  // True means the name was found, even when the command failed or no worker could be started;
  // those outcomes reach the responder alone.
  return true;
}

}  // namespace cv::cmd
