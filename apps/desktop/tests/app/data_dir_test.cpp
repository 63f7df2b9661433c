/*
 * Checks the comparing, measuring and moving of the data folder, partly through direct calls and
 * partly through commands run against an AppState. The move test builds a live folder and an
 * occupied target, tries targets that must be refused, then makes two changes in a row. Each
 * successful change is judged by the files on disk and by the launcher record, which carries the
 * result from the first change into the second.
 */
#include "app/data_dir.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/launcher.hpp"
#include "formats/error.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_xdg.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

namespace {

namespace fs = std::filesystem;

// The comparison looks at the text of the paths alone. Repeated slashes, a trailing slash and a
// dot component are ignored, but letter case counts and a parent step is not resolved, so
// /d/y/../x differs from /d/x.
TEST(DataDirChange, LexicalSameness) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"/d/x", "/d/x/", true},   {"/d/x", "/d//x", true},  {"/d/./x", "/d/x", true},
               {"/d/X", "/d/x", false},   {"/d/y/../x", "/d/x", false}, {"d/x", "/d/x", false}};
  for (const auto& c : cases) EXPECT_EQ(cv::datadir::same_path_lexically(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_TRUE(cv::datadir::is_within("/d/x/assets", "/d/x/"));
  // Containment goes by whole components: /d/xy begins with the characters of /d/x but is a
  // sibling of it.
  EXPECT_FALSE(cv::datadir::is_within("/d/xy", "/d/x"));
}

TEST(DataDirChange, SizeAndSpace) {
  cv::testing::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "f1", std::ios::binary) << std::string(1000, 'x');
  std::ofstream(dir / "a" / "b" / "f2", std::ios::binary) << std::string(24, 'y');
  // 1000 bytes in f1 plus 24 in the nested f2 make 1024, so folders add nothing of their own.
  EXPECT_EQ(cv::datadir::calculate_dir_size(dir / "a"), 1024u);
  EXPECT_EQ(cv::datadir::calculate_dir_size(dir / "a" / "f1"), 1000u);
  EXPECT_NO_THROW(cv::datadir::check_disk_space(dir.path(), 1024));
  try {
    // The required amount includes half as much again: 2^62 bytes are 4398046511104 MB, and one
    // and a half times that is the 6597069766656 MB in the message.
    cv::datadir::check_disk_space(dir.path(), std::uint64_t{1} << 62);
    FAIL();
  } catch (const cv::Error& e) {
    // Finding the text at position 0 makes this a prefix test, because the available space differs
    // between machines.
    EXPECT_EQ(std::string(e.what()).rfind("Insufficient disk space. Required: 6597069766656 MB, Available: ", 0), 0u)
        << e.what();
  }
}

TEST(DataDirChange, MovesDataKeepsWhatTheTargetHeldAndRecordsTheChange) {
  cv::testing::ScopedXdg xdg;
  const fs::path current = xdg.root / "data" / "com.corvella.rss";
  fs::create_directories(current / "assets" / "images");
  std::ofstream(current / "assets" / "images" / "pic.png") << "png";
  auto db = cv::db::open_database(current);
  cv::db::apply_schema(db);
  // This row marks the live database, so the copy can be told from the file already in the target.
  db.execute("INSERT INTO feeds (id, title, url) VALUES (7, 'f', 'http://a')");
  auto state = std::make_shared<cv::AppState>();
  state->db = std::make_shared<cv::Db>(std::move(db));
  state->data_dir = current;

  const fs::path target = xdg.root / "new";
  fs::create_directories(target / "assets");
  // Plain text under the database's name: the query on the copy can succeed only if this file was
  // replaced.
  std::ofstream(target / "sqlite.db") << "older file";
  std::ofstream(target / "assets" / "keep.txt") << "keep";

  struct Refused {
    std::string dir;
    const char* error;
  } refused[] = {
      {current.native() + "/", "New directory is the same as current directory"},
      {(current / "assets" / "inner").native(), "New directory must not be inside the current directory or contain it"},
      {(xdg.root / "data").native(), "New directory must not be inside the current directory or contain it"},
  };
  for (const auto& r : refused) {
    auto reply = cv::testing::call(*state, "change_data_dir", {{"newDir", r.dir}});
    ASSERT_FALSE(reply.ok) << r.dir;
    EXPECT_EQ(reply.value.get<std::string>(), r.error);
  }

  auto reply = cv::testing::call(*state, "change_data_dir", {{"newDir", target.native()}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  auto copy = cv::sqlite::Database::open(target / "sqlite.db");
  EXPECT_EQ(copy.query_row("SELECT title FROM feeds WHERE id = 7", [](auto& s) { return s.get_text(0); }), "f");
  EXPECT_TRUE(fs::exists(target / "assets" / "images" / "pic.png"));
  EXPECT_FALSE(fs::exists(target / ".migration_temp"));
  // What the target held before is set aside in the backup folder, not deleted.
  EXPECT_TRUE(fs::exists(target / ".backup_pre_migration" / "assets" / "keep.txt"));
  EXPECT_TRUE(fs::exists(target / ".backup_pre_migration" / "sqlite.db"));
  EXPECT_TRUE(fs::exists(current / "sqlite.db"));  // the folder in use stays as it was
  auto cfg = cv::launcher::load_launcher_config_from_handle();
  EXPECT_EQ(cfg.data_dir, target);
  // The previous folder is not taken from state->data_dir, which would give current here. After
  // the second change it is target, the folder recorded by the first.
  EXPECT_EQ(cfg.previous_data_dir, std::nullopt);

  // A second change before restarting copies from the recorded folder.
  const fs::path second = xdg.root / "second";
  reply = cv::testing::call(*state, "change_data_dir", {{"newDir", second.native()}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(fs::exists(second / "assets" / "images" / "pic.png"));
  cfg = cv::launcher::load_launcher_config_from_handle();
  EXPECT_EQ(cfg.data_dir, second);
  EXPECT_EQ(cfg.previous_data_dir, target);
}

TEST(DataDirChange, FolderPicker) {
  cv::testing::RecordingShell shell;
  cv::AppState state;
  state.shell = &shell;
  auto r = cv::testing::call(state, "select_data_dir_dialog");
  // A cancelled dialog is a successful reply with a null value, not an error.
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  shell.dialog_answer = fs::path("/chosen/dir");
  r = cv::testing::call(state, "select_data_dir_dialog");
  EXPECT_EQ(r.value, "/chosen/dir");
}

}  // namespace
