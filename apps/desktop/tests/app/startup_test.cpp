/*
 * These tests run the application's set-up against temporary folders and a fake shell, and check
 * what is left on disk and in the returned state. They cover the choice of the machine id, a first
 * start and a repeated one, and two cases where the data directory is refused. A refused set-up
 * throws cv::Error, so those tests catch it, compare the message and then look at what had or had
 * not been written. The order of the set-up steps is itself under test: the directory is claimed
 * before anything is written, and the main window is checked late.
 */
#include "app/startup.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "cv_id/cv_id.hpp"
#include "formats/error.hpp"
#include "platform/shell.hpp"
#include "support/scoped_xdg.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cv::testing::ScopedXdg;

// Stands in for the desktop window system: most calls do nothing, and dialogs answer as if
// cancelled. Tests steer it through main_window and claim; an empty claim accepts any directory.
class FakeShell : public cv::Shell {
 public:
  bool main_window = true;
  std::function<void(const fs::path&)> claim;
  void emit_event(std::string_view, const nlohmann::ordered_json&) override {}
  void send_channel(std::uint64_t, const nlohmann::ordered_json&) override {}
  std::optional<fs::path> pick_folder(const cv::DialogOptions&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const cv::DialogOptions&) override { return std::nullopt; }
  void open_url(std::string_view) override {}
  void open_path(const fs::path&) override {}
  // Runs the work at once on the calling thread, so nothing is left queued when a test ends.
  void run_on_main(std::function<void()> f) override { f(); }
  bool has_main_window() const override { return main_window; }
  void claim_data_dir(const fs::path& dir) override {
    if (claim) claim(dir);
  }
};

std::string machine_row(cv::sqlite::Database& db) {
  return db.query_row("SELECT value FROM sync_config WHERE key = 'machine_id'", [](auto& s) { return s.get_text(0); });
}

TEST(Startup, MachineIdTable) {
  cv::testing::TempDir dir;
  const fs::path data_dir = "/home/u/.local/share/com.corvella.rss";
  // The fallback id depends only on the directory path and a suffix, so the same folder gives the
  // same id at each start. The two assertions pin derived ids to 256 through 511.
  const std::uint16_t derived = cv_id::machine_id_from_text(data_dir.native() + "-linux");
  ASSERT_GE(derived, 256);
  ASSERT_LE(derived, 511);
  struct Case {
    // Stored ids 37 and 1023 are kept and the row is left alone. Zero, 4000, a negative number, an
    // empty text and a missing row are replaced by the derived id, which is also written back.
    // "12a" is refused as a whole and not read as 12.
    const char* stored;  // nullptr: no row
    std::uint16_t want;
    bool written;
  } cases[] = {{"0", derived, true},     {"37", 37, false},      {"1023", 1023, false},
               {"4000", derived, true},  {"-5", derived, true},  {"12a", derived, true},
               {"", derived, true},      {nullptr, derived, true}};
  for (const auto& c : cases) {
    auto db = cv::sqlite::Database::open_memory();
    cv::db::apply_schema(db);
    // An UPDATE changes nothing when the row is absent, so this relies on apply_schema having put
    // a machine_id row in.
    if (c.stored) db.execute("UPDATE sync_config SET value = ?1 WHERE key = 'machine_id'", c.stored);
    else db.execute("DELETE FROM sync_config WHERE key = 'machine_id'");
    EXPECT_EQ(cv::assign_machine_id(db, data_dir), c.want) << (c.stored ? c.stored : "(none)");
    EXPECT_EQ(machine_row(db), c.written ? std::to_string(derived) : std::string(c.stored))
        << (c.stored ? c.stored : "(none)");
  }
}

TEST(Startup, FirstAndSecondStartOverFreshFolders) {
  ScopedXdg xdg;
  // The test binary's other suites use machine id 1; keep the process on one id.
  fs::create_directories(xdg.data_dir());
  {
    // The inner block closes this connection before setup_hook opens the same database.
    auto db = cv::db::open_database(xdg.data_dir());
    cv::db::apply_schema(db);
    db.execute("UPDATE sync_config SET value = '1' WHERE key = 'machine_id'");
  }
  FakeShell shell;
  auto state = cv::setup_hook(shell);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, xdg.data_dir());
  EXPECT_TRUE(fs::is_directory(xdg.data_dir() / "assets" / "images"));
  EXPECT_TRUE(fs::is_directory(xdg.data_dir() / "assets" / "logos"));
  EXPECT_EQ(state->images_dir, xdg.data_dir() / "assets" / "images");
  EXPECT_EQ(state->logos_dir, xdg.data_dir() / "assets" / "logos");
  EXPECT_TRUE(state->http_client);
  EXPECT_EQ(state->shell, &shell);
  EXPECT_FALSE(state->sync_cancelled->load());
  // The writable check leaves no probe file behind.
  EXPECT_FALSE(fs::exists(xdg.data_dir() / ".write_test"));
  std::ifstream in(xdg.launcher(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // An exact match of the bytes: two-space indent, explicit nulls and no newline at the end.
  EXPECT_EQ(text.str(), "{\n  \"data_dir\": null,\n  \"previous_data_dir\": null,\n  \"version\": 1\n}");
  auto feeds_tables = state->db->with([](cv::sqlite::Database& db) {
    return db.query_row("SELECT COUNT(*) FROM sync_config", [](auto& s) { return s.get_int64(0); });
  });
  EXPECT_EQ(feeds_tables, 2);

  // No main window: everything before that check took effect, then the setup fails.
  shell.main_window = false;
  try {
    cv::setup_hook(shell);
    // Reached only if no exception came. FAIL records the failure and returns from the test, so
    // the handler below does not hide it.
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "Main window not found");
  }
  cv::shutdown_app(*state);
}

TEST(Startup, DataDirectoryThatIsAFileStopsTheSetup) {
  ScopedXdg xdg;
  fs::create_directories(xdg.launcher().parent_path());
  std::ofstream(xdg.root / "afile") << "x";
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before the set-up reads them. The launcher names a plain file as data directory, and
  // creating anything beneath that fails with error 20, "Not a directory".
  std::ofstream(xdg.launcher()) << "{\"data_dir\": \"" << (xdg.root / "afile").native() << "\", \"version\": 1}";
  FakeShell shell;
  try {
    cv::setup_hook(shell);
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to validate data directory: Data directory is not writable: Not a directory (os error 20)");
  }
}

// A shell that finds the data directory held by another program stops the set-up before
// anything is written there (the writable proof's file included), and before the launcher file
// is rewritten.
TEST(Startup, DataDirectoryHeldElsewhereStopsTheSetupBeforeTheDatabase) {
  ScopedXdg xdg;
  fs::create_directories(xdg.data_dir());
  // Creating or removing an entry updates a directory's modification time. Setting it a day back
  // therefore exposes even a probe file that was deleted again, which the check for an empty
  // folder would miss.
  const auto long_ago = fs::last_write_time(xdg.data_dir()) - std::chrono::hours(24);
  fs::last_write_time(xdg.data_dir(), long_ago);
  FakeShell shell;
  std::vector<fs::path> claimed;
  shell.claim = [&](const fs::path& dir) {
    claimed.push_back(dir);
    throw cv::Error("held by another program");
  };
  try {
    cv::setup_hook(shell);
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "held by another program");
  }
  // The claim came exactly once, with the directory the set-up was about to use.
  EXPECT_EQ(claimed, std::vector<fs::path>{xdg.data_dir()});
  EXPECT_TRUE(fs::is_directory(xdg.data_dir()));
  EXPECT_FALSE(fs::exists(xdg.data_dir() / "sqlite.db"));
  EXPECT_FALSE(fs::exists(xdg.launcher()));
  EXPECT_TRUE(fs::is_empty(xdg.data_dir()));
  EXPECT_EQ(fs::last_write_time(xdg.data_dir()), long_ago);
}

}  // namespace
