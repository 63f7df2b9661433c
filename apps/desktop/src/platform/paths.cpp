/*
 * Finds the app's per-user folders from the environment and turns paths into text. Both folder
 * functions share one helper, which asks for the home directory only when the XDG variable holds
 * no absolute path, so a process without a home still gets its folders when both variables are
 * set. Nothing is created on disk here.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "formats/error.hpp"
#include "formats/utf8.hpp"

namespace cv::paths {
namespace {

std::filesystem::path home() {
  // An empty HOME counts as unset, and the password database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw cv::Error("no home directory found");
}

std::filesystem::path xdg(const char* var, const char* fallback) {
  // Relative XDG values are invalid and ignored, as the base-directory rules say.
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  return home() / fallback;
}

}  // namespace

std::filesystem::path default_data_dir() {
  return xdg("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
}

std::filesystem::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config") / kAppIdentifier; }

std::string to_display_text(const std::filesystem::path& p) { return utf8::sanitize(p.native()); }

std::string debug_text(const std::filesystem::path& p) {
  std::string s = to_display_text(p);
  std::string out = "\"";
  for (char c : s) {
    // A name a"b comes out as "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace cv::paths
