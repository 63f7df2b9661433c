/*
 * Moves the application's data to another folder, and offers commands to show, pick and change
 * that folder. change_data_dir checks the new folder against the current one, lets migrate_data
 * copy the database and assets, and only then saves the new location in the launcher
 * configuration. migrate_data first builds the full copy in a temporary folder inside the target,
 * then sets aside what the target held, and last renames the copy into place. The source folder is
 * left as it was, and the running state keeps using it until a restart.
 */
#include "app/data_dir.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands.hpp"
#include "app/launcher.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace cv::datadir {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "corvella::launcher";

// Splits by text alone, without touching the disk: "/a//b/./c/" gives "/", "a", "b", "c". The
// leading "/" entry keeps "/a" distinct from the relative "a". A ".." stays as an ordinary part,
// so callers that care about it must resolve the path first.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Looks at the entry itself and not at a link's target, so a dangling symbolic link counts as
// present. An error counts as absent.
bool exists_path(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}


// Merges into an existing target and overwrites files of the same name. Entries that are neither
// regular files nor directories, such as sockets, are skipped. Failures come as filesystem_error,
// which migrate_data translates.
void copy_dir_recursive(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  for (const auto& entry : fs::directory_iterator(source)) {
    const fs::path dest = target / entry.path().filename();
    if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing);
    } else if (entry.is_directory()) {
      copy_dir_recursive(entry.path(), dest);
    }
  }
}

// A consistent copy of a database file, page by page, through SQLite's online backup.
void backup_database(sqlite3* source, const fs::path& dest) {
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is closed here too. The message
  // is already copied into a string by then, as closing would end the life of SQLite's own text.
  auto fail = [&](const std::string& msg) {
    if (out) sqlite3_close_v2(out);
    throw Error(msg);
  };
  if (rc != SQLITE_OK) fail(out ? sqlite3_errmsg(out) : sqlite3_errstr(rc));
  sqlite3_backup* b = sqlite3_backup_init(out, "main", source, "main");
  if (!b) fail(sqlite3_errmsg(out));
  // -1 copies all the remaining pages in one step, so success is SQLITE_DONE and not SQLITE_OK.
  rc = sqlite3_backup_step(b, -1);
  // Called before rc is examined, because the backup object has to be released after a failed step
  // as well.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) fail(sqlite3_errstr(rc));
  if (sqlite3_close_v2(out) != SQLITE_OK) throw Error("closing the copied database failed");
}

// A folder name inside dir that does not exist yet (base, base-2, base-3, ...).
fs::path fresh_name(const fs::path& dir, const std::string& base) {
  fs::path p = dir / base;
  for (int n = 2; exists_path(p); ++n) p = dir / (base + "-" + std::to_string(n));
  return p;
}

}  // namespace

// "/a/b/" and "/a/./b" are equal here; two routes to one folder through a symbolic link are not.
bool same_path_lexically(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole parts, so "/data2" is not within "/data". A folder counts as within itself. The
// size test comes first to keep std::equal from reading past the end of the shorter inner path.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = components(inner), o = components(outer);
  return i.size() >= o.size() && std::equal(o.begin(), o.end(), i.begin());
}

// Adds up regular files through all subfolders; a path that is not a directory answers its own
// size. Other kinds of entry add nothing.
std::uint64_t calculate_dir_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    auto size = fs::file_size(path, ec);
    if (ec) throw Error("Failed to get file size: " + os_error_text(ec));
    return size;
  }
  std::uint64_t total = 0;
  fs::directory_iterator it(path, ec);
  if (ec) throw Error("Failed to read directory: " + os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("Failed to read directory entry: " + os_error_text(ec));
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      total += it->file_size(e2);
    } else if (it->is_directory(e2)) {
      total += calculate_dir_size(it->path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; this one reports the error.
  if (ec) throw Error("Failed to read directory entry: " + os_error_text(ec));
  return total;
}

void check_disk_space(const fs::path& dir, std::uint64_t size) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) throw Error("Failed to get drive metadata: " + os_error_text(errno));
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize.
  const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // One and a half times the size, rounded down, halved first so that the product overflows later
  // than size * 3 would. For 5 bytes: 2 * 3 + 1 * 3 / 2 = 7.
  const std::uint64_t required = size / 2 * 3 + (size % 2) * 3 / 2;
  if (available < required)
    throw Error("Insufficient disk space. Required: " + std::to_string(required >> 20) +
                " MB, Available: " + std::to_string(available >> 20) + " MB");
}

void migrate_data(AppState& state, const fs::path& current, const fs::path& new_dir) {
  LOG_INFO(kTarget, "Starting data migration from {} to {}", paths::debug_text(current), paths::debug_text(new_dir));
  if (!exists_path(current)) throw Error("Source directory does not exist: " + paths::debug_text(current));
  launcher::ensure_data_dir_writable(new_dir);
  // The whole current folder is counted although only the database and assets are copied, so the
  // requirement errs on the high side.
  check_disk_space(new_dir, calculate_dir_size(current));

  std::error_code ec;
  // Placed inside the target so that the final renames stay within one folder tree and need no
  // second copy. A leftover from an interrupted run is removed first, or its files would mix with
  // the new copy.
  const fs::path temp = new_dir / ".migration_temp";
  if (exists_path(temp)) {
    fs::remove_all(temp, ec);
    if (ec) throw Error("Failed to clean up temp directory: " + os_error_text(ec));
  }
  fs::create_directories(temp, ec);
  if (ec) throw Error("Failed to create temp directory: " + os_error_text(ec));

  if (exists_path(current / "sqlite.db")) {
    try {
      if (state.db && same_path_lexically(current, state.data_dir)) {
        // The live database: copied under the lock so no write lands half-way.
        state.db->with([&](sqlite::Database& db) { backup_database(db.handle(), temp / "sqlite.db"); });
      } else {
        // Another folder's database is not the one held by the state, so it gets a connection of
        // its own for the copy.
        auto source = sqlite::Database::open(current / "sqlite.db");
        backup_database(source.handle(), temp / "sqlite.db");
      }
    } catch (const Error& e) {
      throw Error(std::string("Failed to copy database: ") + e.what());
    }
    LOG_INFO(kTarget, "Database copied successfully");
  }
  if (exists_path(current / "assets")) {
    try {
      copy_dir_recursive(current / "assets", temp / "assets");
    } catch (const fs::filesystem_error& e) {
      throw Error("Failed to copy assets: " + os_error_text(e.code()));
    }
    LOG_INFO(kTarget, "Assets copied successfully");
  }

  // What the target already held is moved aside and kept: it may be someone's data.
  if (exists_path(new_dir / "sqlite.db") || exists_path(new_dir / "assets")) {
    // Reached only after both copies have succeeded, so an earlier failure leaves the target's own
    // database and assets in place. A fresh name is taken each time: if .backup_pre_migration
    // exists, .backup_pre_migration-2 is used, and older backups are not overwritten.
    const fs::path backup = fresh_name(new_dir, ".backup_pre_migration");
    fs::create_directories(backup, ec);
    if (ec) throw Error("Failed to create backup directory: " + os_error_text(ec));
    if (exists_path(new_dir / "sqlite.db")) {
      fs::rename(new_dir / "sqlite.db", backup / "sqlite.db", ec);
      if (ec) throw Error("Failed to backup existing database: " + os_error_text(ec));
    }
    if (exists_path(new_dir / "assets")) {
      fs::rename(new_dir / "assets", backup / "assets", ec);
      if (ec) throw Error("Failed to backup existing assets: " + os_error_text(ec));
    }
    LOG_INFO(kTarget, "Earlier contents of the target kept in {}", paths::debug_text(backup));
  }
  // Tested again because the source may have had no database or no assets; such a part is simply
  // not moved.
  if (exists_path(temp / "sqlite.db")) {
    fs::rename(temp / "sqlite.db", new_dir / "sqlite.db", ec);
    if (ec) throw Error("Failed to move database to target: " + os_error_text(ec));
  }
  if (exists_path(temp / "assets")) {
    fs::rename(temp / "assets", new_dir / "assets", ec);
    if (ec) throw Error("Failed to move assets to target: " + os_error_text(ec));
  }
  // The error is ignored on purpose: the data is already in place, and a leftover folder is
  // cleared by the next migration.
  fs::remove_all(temp, ec);
  LOG_INFO(kTarget, "Data migration completed successfully");
}

}  // namespace cv::datadir

// `get_data_dir`: the data directory in use, as text.
CV_COMMAND(get_data_dir) { return cv::paths::to_display_text(ctx.state.data_dir); }

// Runs on a worker, since copying may take long. Any failure before save_launcher_config leaves
// the configuration pointing at the old folder.
CV_COMMAND(change_data_dir) {
  namespace fs = std::filesystem;
  using namespace cv;
  const fs::path new_dir = ctx.args.required<std::string>("newDir");
  launcher::ensure_data_dir_writable(new_dir);

  launcher::LauncherConfig config;
  try {
    config = launcher::load_launcher_config_from_handle();
  } catch (const Error& e) {
    throw Error(std::string("Failed to load launcher config: ") + e.what());
  }
  fs::path current;
  // With no configured folder the data lives in the platform default, so that is what gets
  // migrated.
  if (config.data_dir) {
    current = launcher::resolve_data_dir(config);
  } else {
    try {
      current = paths::default_data_dir();
    } catch (const Error& e) {
      throw Error(std::string("Failed to get current data dir: Failed to get app data dir: ") + e.what());
    }
  }
  // A cheap test on the text alone; the block below repeats it on resolved paths to catch links
  // and "..".
  if (datadir::same_path_lexically(new_dir, current)) throw Error("New directory is the same as current directory");
  {
    // Nesting would make the copy descend into its own output (or the old folder hold the new).
    std::error_code e1, e2;
    // The weak form accepts a path whose last parts do not exist yet.
    const fs::path a = fs::weakly_canonical(fs::absolute(new_dir), e1);
    const fs::path b = fs::weakly_canonical(fs::absolute(current), e2);
    if (!e1 && !e2) {
      if (a == b) throw Error("New directory is the same as current directory");
      if (datadir::is_within(a, b) || datadir::is_within(b, a))
        throw Error("New directory must not be inside the current directory or contain it");
    }
  }

  try {
    datadir::migrate_data(ctx.state, current, new_dir);
  } catch (const Error& e) {
    throw Error(std::string("Failed to migrate data: ") + e.what());
  }

  // Starts from the loaded configuration so that its other fields survive. previous_data_dir stays
  // unset when the old location was the default.
  launcher::LauncherConfig updated = config;
  updated.previous_data_dir = config.data_dir;
  updated.data_dir = new_dir;
  try {
    launcher::save_launcher_config(updated);
  } catch (const Error& e) {
    throw Error(std::string("Failed to save launcher config: ") + e.what());
  }
  LOG_INFO("corvella::launcher", "Data directory changed to: {}", paths::debug_text(new_dir));
  LOG_INFO("corvella::launcher", "Please restart the application to use the new location");
  return nullptr;
}

// Only returns the chosen path as text; nothing is moved or saved here. A cancelled dialog answers
// null, which is not an error.
CV_COMMAND(select_data_dir_dialog) {
  if (!ctx.state.shell) throw cv::Error("no desktop shell");
  auto chosen = ctx.state.shell->pick_folder(cv::DialogOptions{});
  if (!chosen) {
    LOG_INFO("corvella::launcher", "User cancelled folder selection");
    return nullptr;
  }
  std::string text = cv::paths::to_display_text(*chosen);
  LOG_INFO("corvella::launcher", "User selected data directory: {}", text);
  return text;
}
