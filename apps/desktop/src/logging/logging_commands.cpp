// `write_log` (a line from the page into the program log) and `open_log_directory`.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "logging/logging.hpp"
#include "logging/logging_commands.hpp"
#include "logging/logging_setup.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace cv::log {
namespace fs = std::filesystem;

Level frontend_level(std::string_view level) {
  if (level == "error") return Level::Error;
  if (level == "warn") return Level::Warn;
  if (level == "info") return Level::Info;
  if (level == "debug") return Level::Debug;
  return Level::Info;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
    else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F), NEL among them, also break lines in some viewers.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else out += static_cast<char>(c);
  }
  return out;
}

std::string frontend_message(std::string_view component, std::string_view message) {
  // Page text is escaped so it can never forge or split log lines.
  return escape_controls(fmt::format("[Frontend::{}] {}", component, message));
}

}  // namespace cv::log

CV_COMMAND(write_log) {
  auto level = ctx.args.required<std::string>("level");
  auto component = ctx.args.required<std::string>("component");
  auto message = ctx.args.required<std::string>("message");
  CV_LOG(cv::log::frontend_level(level), "corvella::logging", "{}", cv::log::frontend_message(component, message));
  return nullptr;
}

CV_COMMAND(open_log_directory) {
  namespace fs = std::filesystem;
  auto log_dir = ctx.args.required<std::string>("logDir");
  // Only the folder the logger was started with is created and opened: the page must not be
  // able to make or open arbitrary folders.
  fs::path configured = cv::log::configured_log_dir();
  auto same = [](const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    auto ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
    if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
  };
  if (configured.empty() || fs::path(log_dir).is_relative() || !same(log_dir, configured))
    throw cv::Error(fmt::format("Not the configured log directory: {}", log_dir));
  std::error_code ec;
  fs::create_directories(configured, ec);
  if (ec) throw cv::Error("Failed to create logs directory: " + cv::os_error_text(ec));
  if (ctx.state.shell) ctx.state.shell->open_path(configured);
  return nullptr;
}
