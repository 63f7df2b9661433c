/*
 * Keeps the choice of data folder in launcher.json and turns it into a directory the program can
 * use. A loaded record goes to resolve_data_dir, and the path that comes out can be passed to
 * ensure_data_dir_writable, which creates the folder and then tests it with a real write. Loading
 * falls back to a default record when the file is absent or does not parse, while saving replaces
 * the file through a temporary one. The overloads without a file argument take the path from
 * launcher_config_path. No state is held in memory between calls, so the file is the only thing
 * they share.
 */
#include "app/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "formats/error.hpp"
#include "formats/json_decode.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace cv::launcher {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "corvella::launcher";

std::string debug_opt(const std::optional<fs::path>& p) {
  return p ? "Some(" + paths::debug_text(*p) + ")" : "None";
}

// Reads the whole file; throws cv::Error("Failed to read launcher config: ...").
std::string read_text(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Failed to read launcher config: " + os_error_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first for the message.
      int err = errno;
      ::close(fd);
      throw Error("Failed to read launcher config: " + os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, not per chunk, because a multi-byte character may straddle the
  // 8192-byte buffer boundary.
  if (!utf8::valid(out)) throw Error("Failed to read launcher config: stream did not contain valid UTF-8");
  return out;
}

// write may accept fewer bytes than it was given: if 60 of 100 go out, the next round sends the 40
// from offset 60. Failures leave as std::system_error, so each caller can put its own message in
// front.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category());
    }
    done += static_cast<std::size_t>(n);
  }
}

// Follows symbolic links and accepts directories as well as files. Any failure of status counts as
// absent, including a parent folder that may not be searched.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// True when the file holds a launcher record we can read back.
bool readable_record(const fs::path& file) {
  // Goes through the same read and parse steps as the loaders, so a record they would turn down is
  // the one that saving sets aside. A failed read counts as unreadable too.
  try {
    parse_launcher_config(read_text(file));
    return true;
  } catch (const Error&) {
    return false;
  }
}

void warn_newer(const LauncherConfig& c) {
  if (c.version > kCurrentVersion)
    LOG_WARN(kTarget, "Launcher config version {} is newer than supported {}, may cause issues", c.version,
             kCurrentVersion);
}

}  // namespace

fs::path launcher_config_path() {
  try {
    return paths::config_dir() / "launcher.json";
  } catch (const Error& e) {
    throw Error(std::string("Failed to get app config dir: ") + e.what());
  }
}

// Decoding failures are rethrown as cv::Error, the one type the loaders and readable_record catch.
// Only `version` is required: {"version": 1} leaves both folders unset, whereas {} is an error.
// Unknown keys are ignored.
LauncherConfig parse_launcher_config(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw Error("expected value at line 1 column 1 (byte-order mark)");
  nlohmann::json v;
  try {
    v = json::parse_strict(text);
  } catch (const json::DecodeError& e) {
    throw Error(e.what());
  }
  if (!v.is_object()) {
    try {
      json::invalid_type(v, "struct LauncherConfig");
    } catch (const json::DecodeError& e) {
      throw Error(e.what());
    }
  }
  LauncherConfig c;
  try {
    if (auto it = v.find("data_dir"); it != v.end())
      if (auto s = json::decode<std::optional<std::string>>(*it)) c.data_dir = fs::path(*s);
    if (auto it = v.find("previous_data_dir"); it != v.end())
      if (auto s = json::decode<std::optional<std::string>>(*it)) c.previous_data_dir = fs::path(*s);
    auto it = v.find("version");
    if (it == v.end()) throw Error("missing field `version`");
    c.version = json::decode<std::uint32_t>(*it);
  } catch (const json::DecodeError& e) {
    throw Error(e.what());
  }
  return c;
}

// The layout is put together by hand, which fixes key order and indentation; the JSON library only
// quotes and escapes the paths. UTF-8 is checked beforehand because dump would otherwise throw the
// library's own exception, which the handler in save_launcher_config does not catch.
std::string format_launcher_config(const LauncherConfig& c) {
  auto path_json = [](const std::optional<fs::path>& p) -> std::string {
    if (!p) return "null";
    if (!utf8::valid(p->native())) throw Error("path contains invalid UTF-8 characters");
    return nlohmann::json(p->native()).dump();
  };
  return "{\n  \"data_dir\": " + path_json(c.data_dir) + ",\n  \"previous_data_dir\": " +
         path_json(c.previous_data_dir) + ",\n  \"version\": " + std::to_string(c.version) + "\n}";
}

// A config directory that cannot be determined also ends in defaults here, whereas
// load_launcher_config_from_handle lets that error reach its caller.
LauncherConfig load_launcher_config() {
  fs::path file;
  try {
    file = launcher_config_path();
  } catch (const Error& e) {
    std::fprintf(stderr, "[main] Failed to load launcher config: %s, using defaults\n", e.what());
    return {};
  }
  return load_launcher_config(file);
}

// Missing, unreadable and unparsable files all give the default record. The file itself is left as
// it is, so a later save can still set it aside.
LauncherConfig load_launcher_config(const fs::path& file) {
  if (!metadata_readable(file)) {
    LOG_INFO(kTarget, "Launcher config not found, using defaults");
    return {};
  }
  std::string text;
  try {
    text = read_text(file);
  } catch (const Error& e) {
    std::fprintf(stderr, "[main] Failed to load launcher config: %s, using defaults\n", e.what());
    return {};
  }
  LauncherConfig c;
  try {
    c = parse_launcher_config(text);
  } catch (const Error& e) {
    LOG_WARN(kTarget, "Failed to parse launcher config: {}, using defaults", e.what());
    return {};
  }
  warn_newer(c);
  LOG_INFO(kTarget, "Launcher config loaded: {}", debug_opt(c.data_dir));
  return c;
}

LauncherConfig load_launcher_config_from_handle() { return load_launcher_config_from_handle(launcher_config_path()); }

// Differs from load_launcher_config in one case: a file that exists but cannot be read throws
// instead of giving defaults. A parse failure still gives defaults.
LauncherConfig load_launcher_config_from_handle(const fs::path& file) {
  if (!metadata_readable(file)) {
    LOG_INFO(kTarget, "Launcher config not found at {}, using defaults", paths::debug_text(file));
    return {};
  }
  std::string text = read_text(file);
  LauncherConfig c;
  try {
    c = parse_launcher_config(text);
  } catch (const Error& e) {
    LOG_WARN(kTarget, "Failed to parse launcher config: {}, using defaults", e.what());
    return {};
  }
  warn_newer(c);
  LOG_INFO(kTarget, "Launcher config loaded from handle: {}", debug_opt(c.data_dir));
  return c;
}

void save_launcher_config(const LauncherConfig& config) { save_launcher_config(config, launcher_config_path()); }

void save_launcher_config(const LauncherConfig& config, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error("Failed to create config directory: " + os_error_text(ec));

  // Serialized before any existing file is touched, so a path that cannot be expressed as JSON
  // leaves the old record in place.
  std::string text;
  try {
    text = format_launcher_config(config);
  } catch (const Error& e) {
    throw Error(std::string("Failed to serialize launcher config: ") + e.what());
  }

  // A file we cannot read back may still hold the user's choice of folder: keep it aside
  // instead of replacing it with a record that forgets it.
  if (metadata_readable(file) && !readable_record(file)) {
    // The suffix is appended, giving launcher.json.bak. The rename replaces an earlier .bak, so
    // only the latest unreadable file is kept.
    fs::path bak = file;
    bak += ".bak";
    fs::rename(file, bak, ec);
    if (ec) throw Error("Failed to write launcher config: " + os_error_text(ec));
    LOG_WARN(kTarget, "Unreadable launcher config kept as {}", paths::debug_text(bak));
  }

  // Temporary file renamed over the old one: a crash never leaves a torn launcher.json.
  fs::path tmp = file;
  // Placed beside the target because rename cannot cross file systems. The name is fixed, and
  // O_TRUNC clears whatever an interrupted save left there.
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("Failed to write launcher config: " + os_error_text(errno));
  try {
    write_all(fd, text);
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name pointing at an empty or partial file.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::system_category());
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw Error("Failed to write launcher config: " + os_error_text(e.code()));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error("Failed to write launcher config: " + os_error_text(err));
  }
  LOG_INFO(kTarget, "Launcher config saved to: {}", paths::debug_text(file));
}

fs::path resolve_data_dir(const LauncherConfig& config) {
  fs::path launcher_dir;
  // The config directory is looked up only for a relative folder, so an absolute or unset one
  // cannot fail on that lookup.
  if (config.data_dir && config.data_dir->is_relative()) launcher_dir = launcher_config_path().parent_path();
  return resolve_data_dir(config, launcher_dir);
}

// With launcher_dir /cfg, a data_dir of "store" gives /cfg/store, while "/mnt/store" is returned
// unchanged. The previous folder plays no part, and nothing is created or checked here.
fs::path resolve_data_dir(const LauncherConfig& config, const fs::path& launcher_dir) {
  if (config.data_dir) {
    // A relative folder must not depend on where the program was started from.
    return config.data_dir->is_relative() ? launcher_dir / *config.data_dir : *config.data_dir;
  }
  try {
    return paths::default_data_dir();
  } catch (const Error& e) {
    std::fprintf(stderr, "[main] Failed to get data directory: Failed to get app data dir: %s, using default\n",
                 e.what());
  }
  try {
    return paths::default_data_dir();
  } catch (const Error& e) {
    throw Error(std::string("Failed to get app data dir: ") + e.what());
  }
}

// Creates missing parents too. Anything already at the path is accepted without checking that it
// is a directory; a plain file there is only noticed by the write probe.
void create_data_dir(const fs::path& dir) {
  if (!metadata_readable(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("Failed to create data directory: " + os_error_text(ec));
  }
}

// The folder has to exist first, since the probe opens a file inside it.
void ensure_data_dir_writable(const fs::path& dir) {
  create_data_dir(dir);
  prove_data_dir_writable(dir);
}

// Creating a file reveals missing permission or a read-only mount, and writing four bytes can also
// reveal a full volume, which opening alone may not.
void prove_data_dir_writable(const fs::path& dir) {
  fs::path probe = dir / ".write_test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("Data directory is not writable: " + os_error_text(errno));
  try {
    write_all(fd, "test");
  } catch (const std::system_error& e) {
    ::close(fd);
    throw Error("Data directory is not writable: " + os_error_text(e.code()));
  }
  ::close(fd);
  ::unlink(probe.c_str());  // a probe that stays behind does no harm
}

}  // namespace cv::launcher
