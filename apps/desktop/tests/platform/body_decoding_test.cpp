// A body's decoding within its room: what its libraries hold, windows and all, is had from the
// room before they allocate it (seen from the heap itself, not from the decoder's own count), a
// decoding without room waits and goes on where it stopped, and a step is bounded by the work
// of every stage of a chain, not by its last stage's output alone.
#include "platform/body_decoding.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/compressed.hpp"

namespace {

using cv::http::BodyDecoder;
using cv::testing::brotli_windowed;
using cv::testing::coded_in_bursts;
using cv::testing::gzipped;
using cv::testing::zstd_compressed;

// What the heap holds now, mapped blocks included.
std::int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// A room that grants up to its limit and remembers the most it counted.
struct Room {
  std::size_t limit = SIZE_MAX;
  std::size_t counted = 0, most = 0;
  cv::http::DecoderRoom ask() {
    return [this](std::size_t bytes) {
      if (bytes > counted && bytes > limit) return false;
      counted = bytes;
      most = std::max(most, bytes);
      return true;
    };
  }
};

struct Coded {
  const char* name;
  std::vector<std::string_view> codings;
  std::string body;
  std::size_t window;  // the most its windows take: the room must count at least that
};

// A body of many kinds of bytes, large enough to fill each window it is coded with.
const std::string& text() {
  static const std::string t = [] {
    std::string out;
    for (std::uint64_t i = 0; out.size() < (20u << 20); ++i)
      out += "<item><title>Entry " + std::to_string(i * 7919 % 100003) + "</title>" + std::string(i % 37, char(i)) + "\n";
    return out;
  }();
  return t;
}

std::string nested(std::string raw, int times, std::string (*code)(const std::string&)) {
  for (int i = 0; i < times; ++i) raw = code(raw);
  return raw;
}
std::string br16(const std::string& raw) { return brotli_windowed(raw, 24, 1); }
std::string zstd8(const std::string& raw) { return zstd_compressed(raw, 1, 23); }

const std::vector<Coded>& wide_cases() {
  const std::string& t = text();
  static const std::vector<Coded> cases = {
      {"gzip", {"gzip"}, gzipped(t, 1), 32u << 10},
      {"br, a 16 MiB window", {"br"}, br16(t), 16u << 20},
      {"zstd, an 8 MiB window", {"zstd"}, zstd8(t), 8u << 20},
      // Each stage's ring is as large as what it decodes needs: the innermost one the window.
      {"br five times, each a 16 MiB window", {"br, br, br, br, br"}, nested(t, 5, br16), 16u << 20},
      {"zstd five times, each an 8 MiB window", {"zstd,zstd", "zstd, zstd,zstd"}, nested(t, 5, zstd8), 5 * (8u << 20)},
  };
  return cases;
}

// A body handed to its decoder a read of 16 KiB at a time (or `read` bytes), as libcurl hands
// them over, with the heap watched after every step. As the transfer does, each read is stepped
// through until it is all taken and the decoder has nothing more in hand, before the next one.
struct Feed {
  const std::string& body;
  std::size_t read = 16u << 10;
  std::size_t at = 0;  // of the body, taken by the decoder
  std::size_t read_end = 0;  // of the body, the end of the read handed over
  bool in_hand = false;      // the last step did work: the decoder may have more without input
  std::string decoded;
  const char* error = nullptr;
  bool waited = false;
  std::size_t steps = 0, work = 0, most_work = 0;
  std::int64_t most_over = INT64_MIN;  // the heap's growth past what the room counted, at its most
  // Reading the heap walks all its free blocks: a feed of a million short reads that need not
  // watch it leaves it unread.
  bool watch_heap = true;

  // Room for what it decodes is had first, so that the heap watched holds no growth of it.
  explicit Feed(const std::string& coded, std::size_t decodes = text().size()) : body(coded) {
    decoded.reserve(decodes + (1u << 20));
  }

  // Until the body has ended, failed or waits for room.
  void run(BodyDecoder& decoder, const Room& room, std::int64_t heap_before) {
    waited = false;
    for (std::size_t idle = 0; idle < 2;) {
      if (at >= read_end && !in_hand) read_end = std::min(body.size(), at + read);
      const std::string_view in = std::string_view(body).substr(at, read_end > at ? read_end - at : 0);
      const BodyDecoder::Step step = decoder.step(in);
      in_hand = !step.decoded.empty() || step.work > 0;
      ++steps;
      work += step.work;
      most_work = std::max(most_work, step.work);
      if (watch_heap)
        most_over = std::max(most_over, heap_in_use() - heap_before - static_cast<std::int64_t>(room.counted));
      at += step.consumed;
      decoded += step.decoded;
      if (step.error) {
        error = step.error;
        return;
      }
      if (step.waits_for_room) {
        waited = true;
        return;
      }
      if (step.ended && at == body.size()) return;
      idle = step.consumed == 0 && step.decoded.empty() && step.work == 0 ? idle + 1 : 0;
    }
  }
};

// What the heap may hold beyond the room's count: the decoder's own object and its stages, and
// the ends of the pages of mapped blocks.
constexpr std::int64_t kSlack = 256 << 10;

TEST(BodyDecoding, WhatTheLibrariesHoldIsCountedInTheRoomBeforeTheyAllocateIt) {
  for (const Coded& c : wide_cases()) {
    Room room;
    Feed feed(c.body);
    const std::int64_t before = heap_in_use();
    {
      auto coding = cv::http::body_coding(c.codings, room.ask());
      ASSERT_TRUE(coding.decoder) << c.name;
      feed.run(*coding.decoder, room, before);
      EXPECT_EQ(feed.error, nullptr) << c.name << ": " << feed.error;
      EXPECT_FALSE(feed.waited) << c.name;
      EXPECT_TRUE(feed.decoded == text()) << c.name << ": decoded " << feed.decoded.size() << " bytes";
      EXPECT_LE(feed.most_over, kSlack) << c.name << ": the heap grew past the room's count";
      EXPECT_GE(room.most, c.window) << c.name << ": the room never counted the windows";
    }
    EXPECT_LE(heap_in_use() - before, kSlack) << c.name << ": left held";
  }
}

// Room for less than a stage needs: the decoding stops before that stage allocates, with no
// error, holding no more than the room has; in a chain, the stages before it go on with the room
// they have. Once room is had, it goes on where it stopped, to the same body.
TEST(BodyDecoding, ADecodingWithoutRoomWaitsAndGoesOnWhereItStopped) {
  for (const Coded& c : wide_cases()) {
    for (const std::size_t limit : {std::size_t{0}, c.window / 2}) {
      Room room;
      room.limit = limit;
      Feed feed(c.body);
      const std::int64_t before = heap_in_use();
      auto coding = cv::http::body_coding(c.codings, room.ask());
      feed.run(*coding.decoder, room, before);
      EXPECT_EQ(feed.error, nullptr) << c.name << ", room " << limit;
      EXPECT_TRUE(feed.waited) << c.name << ", room " << limit;
      EXPECT_LE(room.counted, limit) << c.name;
      EXPECT_LE(heap_in_use() - before, static_cast<std::int64_t>(limit) + kSlack) << c.name << ", room " << limit;
      // Asked again without room, it still waits.
      feed.run(*coding.decoder, room, before);
      EXPECT_TRUE(feed.waited) << c.name << ", room " << limit;
      room.limit = SIZE_MAX;
      feed.run(*coding.decoder, room, before);
      EXPECT_EQ(feed.error, nullptr) << c.name << ", room " << limit;
      EXPECT_FALSE(feed.waited) << c.name << ", room " << limit;
      EXPECT_TRUE(feed.decoded == text()) << c.name << ", room " << limit << ": decoded " << feed.decoded.size();
      EXPECT_LE(feed.most_over, kSlack) << c.name << ", room " << limit;
    }
  }
}

// Five codings one after another: a step's work is the bytes each stage reads and decodes, all of
// them counted (the sum over the steps is what went through every stage), and no step does much
// more than its share, however little of it reaches the last stage's output.
TEST(BodyDecoding, AStepIsBoundedByTheWorkOfEveryStage) {
  const std::string& t = text();
  std::vector<std::string> layers = {t};  // [i]: the body coded i times
  for (int i = 0; i < 5; ++i) layers.push_back(zstd8(layers.back()));
  std::size_t through_stages = 0;
  for (std::size_t i = 1; i < layers.size(); ++i) through_stages += layers[i].size() + layers[i - 1].size();
  Room room;
  auto coding = cv::http::body_coding({"zstd, zstd, zstd, zstd, zstd"}, room.ask());
  Feed feed(layers.back());
  feed.run(*coding.decoder, room, 0);
  ASSERT_EQ(feed.error, nullptr) << feed.error;
  EXPECT_TRUE(feed.decoded == t);
  EXPECT_EQ(feed.work, through_stages);
  // One call of a stage past the share: a read of its input and a buffer of its output.
  EXPECT_LE(feed.most_work, BodyDecoder::kStepWork + (64u << 10));
  EXPECT_GE(feed.steps, through_stages / (BodyDecoder::kStepWork + (64u << 10)));
}

// A short feed in brotli, its stream naming a wide window, stalled halfway as a peer that stops
// sending leaves it: its ring is what the body needs, not the window, and what a call of the
// library may add is had only for that call, so the room counts its real share while it waits
// (before, the whole window and the most code tables a meta-block may have: 19 MiB for a
// 16 MiB window), and the heap holds no more than the room counts.
TEST(BodyDecoding, AShortBrotliBodyHoldsWhatItsDecoderAllocates) {
  std::string feed = "<rss version=\"2.0\"><channel><title>Short</title>";
  for (int i = 0; feed.size() < 5000; ++i)
    feed += "<item><title>Entry " + std::to_string(i) + "</title><description>Notes on the harbour wall, part " +
            std::to_string(i * 37) + ".</description></item>";
  feed += "</channel></rss>";
  for (const int window_log : {24, 22, 16}) {
    const std::string coded = brotli_windowed(feed, window_log, 5);
    const std::string half = coded.substr(0, coded.size() / 2);
    Feed stalled(half), rest(coded);
    Room room;
    const std::int64_t before = heap_in_use();
    auto coding = cv::http::body_coding({"br"}, room.ask());
    stalled.run(*coding.decoder, room, before);
    EXPECT_EQ(stalled.error, nullptr) << window_log;
    EXPECT_EQ(stalled.at, half.size()) << window_log;
    EXPECT_LE(room.counted, 128u << 10) << "a window of 2^" << window_log << " held while the body stalls";
    EXPECT_LE(heap_in_use() - before, static_cast<std::int64_t>(room.counted) + kSlack) << window_log;
    EXPECT_LE(stalled.most_over, kSlack) << window_log;
    // The rest comes: the body is read whole, within the same share.
    rest.at = half.size();
    rest.decoded = stalled.decoded;
    rest.run(*coding.decoder, room, before);
    EXPECT_EQ(rest.error, nullptr) << window_log;
    EXPECT_TRUE(rest.decoded == feed) << window_log << ": decoded " << rest.decoded.size() << " bytes";
    EXPECT_LE(rest.most_over, kSlack) << window_log;
  }
}

// Chains of codings in every order, two to five stages, each stage's stream carrying a run that
// the coding after it shrinks to a few bytes, and the page itself repeating in its middle: every
// stage in turn gives much more than it takes, and the stages before it are called again and
// again with nothing new to read while it drains. That is no failure: each body is read whole,
// in reads of 16 KiB and in short ones. Before, a zstd stage so called failed ("Operation made no
// progress over multiple calls").
TEST(BodyDecoding, ChainsWhoseStagesExpandInBurstsAreReadWhole) {
  // Letters no coding shrinks much around the run, so that each stage's stream is longer than
  // what a stage hands the next at once, and the one before it is still within its stream as the
  // next one bursts: read 16 KiB at a time, a page long enough for that; in short reads, a short
  // one.
  const auto page_of = [](std::size_t letters) {
    std::string around;
    for (std::uint32_t x = 1; around.size() < letters; x = x * 1103515245 + 12345) around += char('a' + (x >> 16) % 26);
    return around + std::string(512u << 10, 'r') + around;
  };
  const std::string long_page = page_of(32u << 10), short_page = page_of(2u << 10);
  const std::vector<std::string> codings = {"gzip", "deflate", "br", "zstd"};
  std::vector<std::vector<std::string>> chains;
  for (const auto& a : codings)
    for (const auto& b : codings) {
      chains.push_back({a, b});
      for (const auto& c : codings) chains.push_back({a, b, c});
    }
  std::vector<std::string> order = codings;
  do chains.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  for (std::size_t first = 0; first < codings.size(); ++first) {
    std::vector<std::string> five;
    for (std::size_t n = 0; n < 5; ++n) five.push_back(codings[(first + n) % codings.size()]);
    chains.push_back(five);
    chains.push_back(std::vector<std::string>(5, codings[first]));
  }
  for (const auto& chain : chains) {
    std::string named;
    for (const auto& coding : chain) named += (named.empty() ? "" : ", ") + coding;
    // Pairs a byte at a time; longer chains, through which that would take the test a minute,
    // in short reads.
    const std::size_t short_reads = chain.size() == 2 ? 1 : 61;
    for (const std::size_t read : {std::size_t{16} << 10, short_reads}) {
      const std::string& page = read == short_reads ? short_page : long_page;
      const std::string body = coded_in_bursts(page, chain, 512u << 10);
      ASSERT_FALSE(body.empty()) << named;
      Room room;
      auto coding = cv::http::body_coding({named}, room.ask());
      ASSERT_TRUE(coding.decoder) << named;
      Feed feed(body, page.size());
      feed.read = read;
      feed.watch_heap = false;
      feed.run(*coding.decoder, room, 0);
      EXPECT_EQ(feed.error, nullptr) << named << ", reads of " << read << ": " << feed.error;
      EXPECT_TRUE(feed.decoded == page) << named << ", reads of " << read << ": decoded " << feed.decoded.size()
                                        << " of " << page.size() << " bytes";
    }
  }
}

}  // namespace
