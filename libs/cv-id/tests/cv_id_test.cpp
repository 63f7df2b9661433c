#include "cv_id/cv_id.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A clock the test moves by hand. When ticks_after > 0 it counts readings down and moves one
// millisecond forward on the reading that reaches zero (a spinning generator needs time to pass).
std::atomic<std::uint64_t> g_now{0};
std::atomic<int> g_ticks_after{0};

std::uint64_t fake_clock() {
  int left = g_ticks_after.load();
  if (left > 0 && g_ticks_after.fetch_sub(1) == 1) return g_now.fetch_add(1) + 1;
  return g_now.load();
}

constexpr std::uint64_t kT = cv_id::kEpochMs + 123456789;

TEST(CvIdGenerator, ComposesTimestampMachineAndSequence) {
  g_now = kT;
  g_ticks_after = 0;
  cv_id::Generator g(777, &fake_clock);
  auto a = g.next();
  auto b = g.next();
  EXPECT_LT(a, b);
  EXPECT_EQ(cv_id::id_timestamp_ms(a), kT);
  EXPECT_EQ(cv_id::id_machine(a), 777);
  EXPECT_EQ(cv_id::id_sequence(a), 0);
  EXPECT_EQ(cv_id::id_sequence(b), 1);
  EXPECT_EQ(a, static_cast<std::int64_t>(((kT - cv_id::kEpochMs) << 22) | (777u << 12)));
}

TEST(CvIdGenerator, SequenceOverflowWaitsForTheNextMillisecond) {
  g_now = kT;
  // Reading 4096 is the 4096th id's first look at the clock; the one after it (inside the wait)
  // sees the next millisecond.
  g_ticks_after = 4097;
  cv_id::Generator g(1, &fake_clock);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4096; ++i) ids.push_back(g.next());
  for (int i = 0; i < 4095; ++i) {
    ASSERT_EQ(cv_id::id_timestamp_ms(ids[i]), kT);
    ASSERT_EQ(cv_id::id_sequence(ids[i]), i);
  }
  EXPECT_EQ(cv_id::id_timestamp_ms(ids[4095]), kT + 1);
  EXPECT_EQ(cv_id::id_sequence(ids[4095]), 0);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(CvIdGenerator, ClockGoingBackKeepsIdsIncreasing) {
  g_ticks_after = 0;
  g_now = kT + 5000;
  cv_id::Generator g(3, &fake_clock);
  auto first = g.next();
  g_now = kT;  // five seconds back
  auto second = g.next();
  EXPECT_GT(second, first);
  EXPECT_EQ(cv_id::id_timestamp_ms(second), kT + 5000);
  EXPECT_EQ(cv_id::id_sequence(second), 1);
  g_now = kT + 5001;
  auto third = g.next();
  EXPECT_EQ(cv_id::id_timestamp_ms(third), kT + 5001);
  EXPECT_EQ(cv_id::id_sequence(third), 0);
}

TEST(CvIdGenerator, MachineIdRange) {
  EXPECT_NO_THROW(cv_id::Generator(0));
  EXPECT_NO_THROW(cv_id::Generator(1023));
  try {
    cv_id::Generator g(1024);
    FAIL() << "1024 accepted";
  } catch (const cv_id::IdError& e) {
    EXPECT_STREQ(e.what(), "Invalid machine ID: 1024 (max: 1023)");
    EXPECT_EQ(e.machine_id(), 1024);
  }
}

TEST(CvIdGlobal, InitOnceThenManyThreadsGetDistinctIncreasingIds) {
  EXPECT_THROW(cv_id::init_global(1024), cv_id::IdError);
  cv_id::init_global(42);
  cv_id::init_global(42);  // same id again: nothing changes

  constexpr int kThreads = 8, kPer = 20000;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      got[t].reserve(kPer);
      for (int i = 0; i < kPer; ++i) got[t].push_back(cv_id::next_id());
    });
  for (auto& th : threads) th.join();

  std::set<std::int64_t> all;
  for (const auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(v.begin(), v.end());
    EXPECT_EQ(cv_id::id_machine(v.front()), 42);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPer));

  auto id = cv_id::next_id();
  auto now = cv_id::system_clock_ms();
  EXPECT_LE(cv_id::id_timestamp_ms(id), now);
  EXPECT_GE(cv_id::id_timestamp_ms(id) + 1000, now);
}

TEST(CvIdGlobalDeathTest, DifferentMachineIdStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        cv_id::init_global(5);
        cv_id::init_global(6);
      },
      "Global generator already initialized with different machine_id");
}

TEST(CvIdMachineIdFromText, StableAndInRange) {
  EXPECT_EQ(cv_id::machine_id_from_text("abc"), 285);
  for (std::string text : {"", "/home/a/.local/share/com.corvella.rss-linux", "x", "日本語"}) {
    auto m = cv_id::machine_id_from_text(text);
    EXPECT_GE(m, 256);
    EXPECT_LE(m, 511);
    EXPECT_EQ(m, cv_id::machine_id_from_text(text));
  }
}

TEST(CvIdSipHash, PublishedVectors) {
  // SipHash-2-4 reference vectors: key 00..0f, message 00..n-1. The 1-3 variant shares every
  // step but the round counts.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  auto msg = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
  };
  EXPECT_EQ(cv_id::siphash(msg(0), k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(cv_id::siphash(msg(1), k0, k1, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(cv_id::siphash(msg(15), k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  // SipHash-1-3, zero keys, over "abc" and the 0xFF end mark: low byte 29 (machine id 285).
  EXPECT_EQ(cv_id::siphash13(std::string("abc\xff")) & 0xFF, 29u);
}

}  // namespace
