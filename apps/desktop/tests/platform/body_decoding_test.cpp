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
      {"br five times, each a 16 MiB window", {"br, br, br, br, br"}, nested(t, 5, br16), 5 * (16u << 20)},
      {"zstd five times, each an 8 MiB window", {"zstd,zstd", "zstd, zstd,zstd"}, nested(t, 5, zstd8), 5 * (8u << 20)},
  };
  return cases;
}

// A body handed to its decoder a read of 16 KiB at a time, as libcurl hands them over, with the
// heap watched after every step.
struct Feed {
  const std::string& body;
  std::size_t at = 0;  // of the body, taken by the decoder
  std::string decoded;
  const char* error = nullptr;
  bool waited = false;
  std::size_t steps = 0, work = 0, most_work = 0;
  std::int64_t most_over = INT64_MIN;  // the heap's growth past what the room counted, at its most

  explicit Feed(const std::string& coded) : body(coded) { decoded.reserve(text().size() + (1u << 20)); }

  // Until the body has ended, failed or waits for room.
  void run(BodyDecoder& decoder, const Room& room, std::int64_t heap_before) {
    waited = false;
    for (std::size_t idle = 0; idle < 2;) {
      const std::string_view read = std::string_view(body).substr(at, std::min<std::size_t>(16u << 10, body.size() - at));
      const BodyDecoder::Step step = decoder.step(read);
      ++steps;
      work += step.work;
      most_work = std::max(most_work, step.work);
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

}  // namespace
