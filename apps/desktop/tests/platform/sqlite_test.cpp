/*
 * Exercises the SQLite wrapper: binding and reading values, reusing cached statements, and turning
 * failures into exceptions. Each test opens its own in-memory database, so no rows or cached
 * statements carry over between tests.
 */
#include <gtest/gtest.h>

#include "platform/sqlite.hpp"

using cv::sqlite::Database;

TEST(Sqlite, BindsReadsAndCachesStatements) {
  auto db = Database::open_memory();
  db.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  // Row 2 therefore holds "n2" and 2 * 1.5 = 3.0, the values read back below. Parameters count
  // from 1, columns from 0.
  for (int i = 1; i <= 3; ++i) db.execute("INSERT INTO t (id, name, score) VALUES (?1, ?2, ?3)", i, "n" + std::to_string(i), i * 1.5);
  auto st = db.cached("SELECT name, score FROM t WHERE id = ?1");
  st.bind(1, 2);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "n2");
  EXPECT_DOUBLE_EQ(st.get_double(1), 3.0);
  EXPECT_FALSE(st.step());
  try {
    db.query_row("SELECT name FROM t WHERE id = ?1", [](auto& s) { return s.get_text(0); }, 99);
    FAIL();
  } catch (const cv::sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
    EXPECT_TRUE(e.no_rows());
  }
}

TEST(Sqlite, CachedStatementsOfOneTextCanBeOutTogetherAndComeBackReset) {
  auto db = Database::open_memory();
  db.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  for (int i = 1; i <= 3; ++i) db.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", i, "n" + std::to_string(i));
  // Shows a leftover bind: with ?1 unbound it is NULL and all three rows come back, while an old
  // value would select just one.
  const char* sql = "SELECT name FROM t WHERE id = ?1 OR ?1 IS NULL ORDER BY id";
  {
    auto a = db.cached(sql);
    auto b = db.cached(sql);  // the first is still out: a second statement of the same text
    a.bind(1, 1);
    b.bind(1, 3);
    // Each is stepped only once, so both go back to the cache in the middle of a result with their
    // binds set.
    ASSERT_TRUE(a.step());
    ASSERT_TRUE(b.step());
    EXPECT_EQ(a.get_text(0), "n1");
    EXPECT_EQ(b.get_text(0), "n3");
  }
  for (int round = 0; round < 3; ++round) {
    auto c = db.cached(sql);  // handed back reset, its binds cleared (NULL: every row)
    std::vector<std::string> names;
    while (c.step()) names.push_back(c.get_text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3"}));
  }
  // More idle statements than the cache keeps: the rest are finalized, all still answer.
  {
    std::vector<cv::sqlite::Statement> out;
    // Holding all 140 at once forces separate statements, which then come back together as the
    // block ends.
    for (int i = 0; i < 140; ++i) out.push_back(db.cached(sql));
  }
  // The cache already holds statements of this text, so lookups must still work through the new
  // owner.
  Database moved = std::move(db);
  auto d = moved.cached(sql);
  d.bind(1, 2);
  ASSERT_TRUE(d.step());
  EXPECT_EQ(d.get_text(0), "n2");
}

TEST(Sqlite, RefusesInvalidUtf8AndReportsExtendedCodes) {
  auto db = Database::open_memory();
  db.exec_batch("CREATE TABLE t (v TEXT UNIQUE)");
  // The byte FF never occurs in valid UTF-8, and the cast stores it as text unchanged.
  db.execute("INSERT INTO t VALUES (CAST(X'FF41' AS TEXT))");
  auto st = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(st.step());
  // Stepping onto the row succeeds; the bytes are refused only when read as text.
  EXPECT_THROW(st.get_text(0), cv::sqlite::Error);
  db.execute("INSERT INTO t VALUES ('a')");
  try {
    db.execute("INSERT INTO t VALUES ('a')");
    FAIL();
  } catch (const cv::sqlite::Error& e) {
    // The extended code carries the basic one, 19, in its low byte: 19 + 8 * 256 = 2067.
    EXPECT_EQ(e.extended_code(), 2067);  // SQLITE_CONSTRAINT_UNIQUE
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.v");
  }
}
