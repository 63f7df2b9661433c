/*
 * Checks the SQLite wrapper against fresh in-memory databases, so no case sees another's rows, and
 * checks which exceptions leave a Poisonable value usable.
 */
#include <gtest/gtest.h>

#include "platform/poisonable.hpp"
#include "platform/sqlite.hpp"

using cv::sqlite::Database;

TEST(Sqlite, BindsReadsAndCachesStatements) {
  auto db = Database::open_memory();
  db.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  for (int i = 1; i <= 3; ++i) db.execute("INSERT INTO t (id, name, score) VALUES (?1, ?2, ?3)", i, "n" + std::to_string(i), i * 1.5);
  auto st = db.cached("SELECT name, score FROM t WHERE id = ?1");
  st.bind(1, 2);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "n2");
  EXPECT_DOUBLE_EQ(st.get_double(1), 3.0);
  // The primary key allows one row for id 2, so the second step reports the end.
  EXPECT_FALSE(st.step());
  try {
    // The bound value 99 comes after the row callback; no such id was inserted, so the call must
    // throw, not return an empty value.
    db.query_row("SELECT name FROM t WHERE id = ?1", [](auto& s) { return s.get_text(0); }, 99);
    FAIL();
  } catch (const cv::sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
    EXPECT_TRUE(e.no_rows());
  }
}

TEST(Sqlite, RefusesInvalidUtf8AndReportsExtendedCodes) {
  auto db = Database::open_memory();
  db.exec_batch("CREATE TABLE t (v TEXT UNIQUE)");
  // The byte FF never occurs in UTF-8, but SQLite's CAST does not check that, so the bad text is
  // stored and only get_text refuses it.
  db.execute("INSERT INTO t VALUES (CAST(X'FF41' AS TEXT))");
  auto st = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_THROW(st.get_text(0), cv::sqlite::Error);
  db.execute("INSERT INTO t VALUES ('a')");
  try {
    db.execute("INSERT INTO t VALUES ('a')");
    FAIL();
  } catch (const cv::sqlite::Error& e) {
    // The extended code is 19 (the general constraint code) + 8 * 256 = 2067; the primary code
    // alone would be 19.
    EXPECT_EQ(e.extended_code(), 2067);  // SQLITE_CONSTRAINT_UNIQUE
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.v");
  }
}

TEST(Poisonable, OrdinaryErrorsPassButOtherFailuresPoison) {
  cv::Poisonable<int> v(1);
  EXPECT_THROW(v.with([](int&) -> int { throw cv::Error("reported"); }), cv::Error);
  EXPECT_EQ(v.with([](int& x) { return x; }), 1);
  // The exception reaches the caller unchanged, yet it also marks the value: the harmless read
  // that follows fails with cv::Error.
  EXPECT_THROW(v.with([](int&) -> int { throw std::logic_error("bug"); }), std::logic_error);
  try {
    v.with([](int& x) { return x; });
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), cv::kPoisonedLock);
  }
}
