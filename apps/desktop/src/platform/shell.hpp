#pragma once
// What the core needs from the desktop around it. The GTK shell is the product; the headless shell
// answers the same calls for tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  std::string default_name;              // save dialogs
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Application event to the page (e.g. "feed:imported").
  virtual void emit_event(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // One message on a channel the page passed as an argument.
  virtual void send_channel(std::uint64_t channel, const nlohmann::ordered_json& message) = 0;

  // Dialogs. Called from worker threads; block until the user answers. nullopt = cancelled, which
  // is also the answer at once when the event loop has ended (the program is quitting).
  virtual std::optional<std::filesystem::path> pick_folder(const DialogOptions& opts) = 0;
  virtual std::optional<std::filesystem::path> save_file(const DialogOptions& opts) = 0;

  // Open with the system handler.
  virtual void open_url(std::string_view url) = 0;
  virtual void open_path(const std::filesystem::path& path) = 0;

  // Runs f on the event-loop thread (immediate commands run there); once the loop has ended, f
  // is dropped.
  virtual void run_on_main(std::function<void()> f) = 0;

  // The window labelled "main"; the headless shell has a virtual one.
  virtual bool has_main_window() const = 0;
  virtual void show_main_window() {}
  virtual void hide_main_window() {}

  // Called by the set-up once the data directory is known and exists, before anything in it is
  // written or opened. A shell that keeps one program a data directory throws here when another
  // program holds it; the set-up then stops with what it threw.
  virtual void claim_data_dir(const std::filesystem::path& dir) { (void)dir; }
};

}  // namespace cv
