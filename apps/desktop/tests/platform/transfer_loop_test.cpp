// The transfer loop at a capacity of a few slots, each state of a transfer seen through what
// ends when: waiting for the wire, waiting for a lookup slot, looking up, on the wire, paused for
// room and giving way. Each test has a loop of its own, beside the process's one, with a
// resolver of the test's own whose stalled names answer only when the test lets them.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/transfer_loop.hpp"
#include "support/loopback_server.hpp"
#include "support/stalled_server.hpp"
#include "support/wait_until.hpp"

namespace {

using cv::http::BodyShare;
using cv::http::LoopCapacity;
using cv::http::LoopEnd;
using cv::http::LoopTransfer;
using cv::http::TransferClass;
using cv::http::TransferLoop;
using cv::testing::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ended {
  LoopEnd how;
  CURLcode code;
  Clock::time_point at;
  std::size_t bytes;     // of body taken in
  std::size_t gave_way;  // times the transfer gave way
  std::shared_ptr<BodyShare> share;  // kept when asked for, to hold its room
};

// How each transfer of a test ended, by its name.
class Ends {
 public:
  void put(const std::string& name, Ended e) {
    std::lock_guard lock(mutex_);
    ends_.emplace(name, std::move(e));
    came_.notify_all();
  }
  std::optional<Ended> wait(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!came_.wait_for(lock, limit, [&] { return ends_.contains(name); })) return std::nullopt;
    return ends_.at(name);
  }
  bool ended(const std::string& name) {
    std::lock_guard lock(mutex_);
    return ends_.contains(name);
  }
  // That the transfer paused for room.
  void pause(const std::string& name) {
    std::lock_guard lock(mutex_);
    paused_.insert(name);
  }
  bool paused(const std::string& name) {
    std::lock_guard lock(mutex_);
    return paused_.contains(name);
  }
  // Lets go of the room the transfer's body holds.
  void release(const std::string& name) {
    std::shared_ptr<BodyShare> share;
    std::lock_guard lock(mutex_);
    share = std::move(ends_.at(name).share);
  }

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::map<std::string, Ended> ends_;
  std::set<std::string> paused_;
};

// Names under "stall" wait until the test lets them answer; every other one answers at once. All
// answer 127.0.0.1.
class Names {
 public:
  std::string resolve(const std::string& host) {
    std::unique_lock lock(mutex_);
    ++asked_[host];
    if (host.starts_with("stall")) let_go_.wait_for(lock, 60s, [&] { return released_; });
    return "127.0.0.1";
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    let_go_.notify_all();
  }
  int asked(const std::string& host) {
    std::lock_guard lock(mutex_);
    return asked_.contains(host) ? asked_.at(host) : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool released_ = false;
  std::map<std::string, int> asked_;
};

struct Ask {
  std::string name;
  std::string url;
  TransferClass of = TransferClass::Bulk;
  std::chrono::milliseconds whole = 20s;
  bool one_of_many = false;
  bool keeps_body = false;
  bool refuses_after_pause = false;
};

// A plain GET that takes its body in as the loop allows.
struct Probe final : LoopTransfer {
  std::string name;
  std::shared_ptr<Ends> ends;
  std::size_t bytes = 0, untold = 0, gave_way = 0;
  bool keeps_body = false;  // takes room for its body, as one held in memory does
  bool refuses_after_pause = false;  // refuses what comes once it has paused for room
  bool has_paused = false;

  ~Probe() override {
    if (easy) curl_easy_cleanup(easy);
  }
  bool prepare() override {
    if (easy) curl_easy_reset(easy);
    else easy = curl_easy_init();
    if (easy == nullptr) return false;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Large reads, so that a fast body comes in by the megabyte within one turn of the loop.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L << 10);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    return true;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    if (size * n == 2 && data[0] == '\r') static_cast<Probe*>(self)->head_done = true;
    return size * n;
  }
  static std::size_t on_body(char*, std::size_t, std::size_t n, void* self) {
    auto* t = static_cast<Probe*>(self);
    if (t->give_way(std::exchange(t->untold, 0))) {
      ++t->gave_way;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->refuses_after_pause && t->has_paused) return 0;
    if (t->keeps_body && !t->take_room(n)) {
      t->has_paused = true;
      t->ends->pause(t->name);
      return CURL_WRITEFUNC_PAUSE;
    }
    t->bytes += n;
    t->untold += n;
    return n;
  }
  void ended(LoopEnd how, CURLcode code, std::shared_ptr<BodyShare> share) override {
    ends->put(name, Ended{how, code, Clock::now(), bytes, gave_way, std::move(share)});
  }
};

void send(TransferLoop& loop, const std::shared_ptr<Ends>& ends, const Ask& ask) {
  auto t = std::make_unique<Probe>();
  t->name = ask.name;
  t->ends = ends;
  t->url = ask.url;
  t->transfer_class = ask.of;
  t->whole = ask.whole;
  t->one_of_many = ask.one_of_many;
  t->keeps_body = ask.keeps_body;
  t->refuses_after_pause = ask.refuses_after_pause;
  cv::http::submit(loop, std::move(t));
}

// Answers "/ok" with a short body and "/bytes/N" with N bytes.
void serve(cv::testing::LoopbackServer& server) {
  server.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  server.server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
  });
  server.start();
}

// A loop of its own, 16 on the wire and four lookup slots (two of them bulk's), whose names the
// test's resolver answers, and a healthy server they all lead to. The stalled names are let go
// at the end, whatever the test did.
struct WithNames {
  cv::testing::LoopbackServer healthy;
  std::shared_ptr<Names> names = std::make_shared<Names>();
  std::shared_ptr<Ends> ends = std::make_shared<Ends>();
  TransferLoop* loop = nullptr;

  WithNames() {
    serve(healthy);
    loop = &cv::http::start_loop(LoopCapacity{
        .transfers = 16, .lookups = 4, .resolve = [names = names](const std::string& host) { return names->resolve(host); }});
  }
  ~WithNames() { names->release(); }
  WithNames(const WithNames&) = delete;
  WithNames& operator=(const WithNames&) = delete;
  std::string url(const std::string& host) const { return fmt::format("http://{}:{}/ok", host, healthy.port()); }
};

::testing::AssertionResult done_well(const std::optional<Ended>& e) {
  if (!e) return ::testing::AssertionFailure() << "not ended";
  if (e->how != LoopEnd::Done || e->code != CURLE_OK)
    return ::testing::AssertionFailure() << "ended " << static_cast<int>(e->how) << " with " << curl_easy_strerror(e->code);
  return ::testing::AssertionSuccess();
}

// Four on the wire: two kept for the user's transfers, of which those by the many leave one.
// A transfer waiting for the wire waits with its time standing still. The silent transfers'
// time-outs are seconds long: the user's transfer must end before them, with a short look in
// between, however loaded the machine.
TEST(TransferLoop, WaitingForTheWireCountsNoTimeAndTheUsersShareStaysFree) {
  cv::testing::LoopbackServer healthy;
  serve(healthy);
  cv::testing::StalledServer silent;
  TransferLoop& loop = cv::http::start_loop(LoopCapacity{.transfers = 4, .lookups = 4});
  auto ends = std::make_shared<Ends>();

  for (const char* name : {"silent 1", "silent 2"}) send(loop, ends, {name, silent.url(0), TransferClass::Bulk, 5s});
  // Past the bulk share: it waits, and its 2 s count only from when it goes on.
  send(loop, ends, {"bulk after them", healthy.url("/ok"), TransferClass::Bulk, 2s});
  ASSERT_TRUE(wait_until([&] { return silent.held() == 2; }, 30s));
  // Images of one article: one of the user's two slots is theirs, the other stays free.
  for (int i = 0; i < 3; ++i)
    send(loop, ends, {fmt::format("image {}", i), silent.url(1), TransferClass::User, 6s, true});
  ASSERT_TRUE(wait_until([&] { return silent.held() == 3; }, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(silent.held(), 3u) << "the images took the user's last slot of the wire";

  send(loop, ends, {"user", healthy.url("/ok"), TransferClass::User, 20s});
  const auto user = ends->wait("user", 30s);
  EXPECT_TRUE(done_well(user));
  EXPECT_FALSE(ends->ended("bulk after them")) << "a bulk transfer went past the bulk share";

  // The others free their slots only at their time-outs: the user's transfer, had it waited for
  // one, would have ended after it.
  std::optional<Clock::time_point> first_freed;
  for (const char* name : {"silent 1", "silent 2"}) {
    const auto e = ends->wait(name, 30s);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->how, LoopEnd::TimedOut) << name;
    first_freed = std::min(first_freed.value_or(e->at), e->at);
    if (user) {
      EXPECT_LT(user->at, e->at) << "the user's transfer waited for " << name;
    }
  }
  // It went on the wire only once a silent one had gone, having waited past its own time-out.
  const auto after = ends->wait("bulk after them", 30s);
  EXPECT_TRUE(done_well(after)) << "its wait for the wire counted against its time-out";
  if (after) {
    EXPECT_GT(after->at, *first_freed);
  }
  for (int i = 0; i < 3; ++i) {
    const auto e = ends->wait(fmt::format("image {}", i), 30s);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->how, LoopEnd::TimedOut) << i;
    if (user) {
      EXPECT_LT(user->at, e->at) << "the user's transfer waited for image " << i;
    }
  }
}

// Four lookup slots: two kept for the user's transfers, of which those by the many leave one.
// Every transfer to a name shares one lookup of it; a transfer that waits for a slot has its
// wait counted against its time-out, and needs no slot once its name is looked up for another.
TEST(TransferLoop, LookupSlotsAreSharedByNameBoundByTimeOutsAndLeftToTheUser) {
  WithNames with;
  TransferLoop& loop = *with.loop;
  const auto& names = with.names;
  const auto& ends = with.ends;
  const auto url = [&](const std::string& host) { return with.url(host); };

  // Bulk transfers take the two slots they may have: three to one name share one of them.
  for (const char* name : {"a 1", "a 2", "a 3"}) send(loop, ends, {name, url("stall-a.test")});
  send(loop, ends, {"b", url("stall-b.test")});
  ASSERT_TRUE(wait_until([&] { return names->asked("stall-a.test") + names->asked("stall-b.test") == 2; }, 30s));
  EXPECT_EQ(names->asked("stall-a.test"), 1);

  // No slot left for bulk: c waits off the wire, and its 500 ms run out while it waits. The
  // slots come free only when the test lets the stalled names go: c ends before that.
  send(loop, ends, {"c", url("stall-c.test"), TransferClass::Bulk, 500ms});
  send(loop, ends, {"a again", url("stall-a.test")});  // its name is being looked up: no slot needed
  send(loop, ends, {"e", url("ok-e.test"), TransferClass::Bulk, 10s});
  const auto c = ends->wait("c", 30s);
  ASSERT_TRUE(c) << "waiting for a lookup slot held it past its time-out";
  EXPECT_EQ(c->how, LoopEnd::LookupTimedOut);
  EXPECT_EQ(c->code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(names->asked("stall-c.test"), 0);
  EXPECT_FALSE(ends->ended("e")) << "a bulk transfer took a slot kept for the user's";

  // The user's transfer to e's name looks it up on a slot of the user's; e goes on with its answer.
  send(loop, ends, {"user to e's name", url("ok-e.test"), TransferClass::User, 5s});
  EXPECT_TRUE(done_well(ends->wait("user to e's name", 30s)));
  EXPECT_TRUE(done_well(ends->wait("e", 30s))) << "e waited for a slot of its own";
  EXPECT_EQ(names->asked("ok-e.test"), 1);

  // An article's images on stalled names take one slot more, not the last one.
  for (int i = 0; i < 4; ++i)
    send(loop, ends, {fmt::format("image {}", i), url(fmt::format("stall-image-{}.test", i)), TransferClass::User, 20s, true});
  const auto images_looked_up = [&] {
    int n = 0;
    for (int i = 0; i < 4; ++i) n += names->asked(fmt::format("stall-image-{}.test", i));
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return images_looked_up() >= 1; }, 30s));
  std::this_thread::sleep_for(300ms);  // room for a second lookup, were one to start
  EXPECT_EQ(images_looked_up(), 1);
  // Had it waited for a slot, it would have timed out, or ended only once the names go.
  send(loop, ends, {"user", url("ok-user.test"), TransferClass::User, 5s});
  const auto user = ends->wait("user", 10s);
  EXPECT_TRUE(done_well(user)) << "the images took the last lookup slot";

  // As the stalled names answer, every transfer that waited on them goes on.
  names->release();
  for (const char* name : {"a 1", "a 2", "a 3", "a again", "b"}) EXPECT_TRUE(done_well(ends->wait(name, 10s))) << name;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(done_well(ends->wait(fmt::format("image {}", i), 10s))) << i;
  EXPECT_EQ(names->asked("stall-a.test"), 1);
}

// In line for a lookup slot behind others of its queue, a transfer's time stands still until
// its turn comes: the first in line has its wait counted, and each next one only from when the
// one before it has gone. Before, the clocks of all those in line ran from the start together,
// so the names listed behind stalled ones spent their time-outs before their turn came.
TEST(TransferLoop, InLineForALookupSlotOnlyTheFirstHasItsTimeCounting) {
  WithNames with;
  TransferLoop& loop = *with.loop;
  const auto& names = with.names;
  const auto& ends = with.ends;
  const auto url = [&](const std::string& host) { return with.url(host); };

  // The two slots bulk transfers may take, held by stalled names.
  for (const char* name : {"a", "b"}) send(loop, ends, {name, url(fmt::format("stall-{}.test", name)), TransferClass::Bulk, 60s});
  ASSERT_TRUE(wait_until([&] { return names->asked("stall-a.test") + names->asked("stall-b.test") == 2; }, 5s));

  constexpr int kInLine = 4;
  constexpr auto kEach = 400ms;
  const auto asked = Clock::now();
  for (int i = 0; i < kInLine; ++i)
    send(loop, ends, {fmt::format("in line {}", i), url(fmt::format("stall-line-{}.test", i)), TransferClass::Bulk, kEach});
  send(loop, ends, {"healthy behind them", url("ok-behind.test"), TransferClass::Bulk, 20s});

  // Each ends as its own time-out runs out after the one before it has gone: no sooner.
  for (int i = 0; i < kInLine; ++i) {
    const auto e = ends->wait(fmt::format("in line {}", i), 20s);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->how, LoopEnd::LookupTimedOut) << i;
    EXPECT_GE(e->at - asked, (i + 1) * kEach) << i << ": its time ran before its turn came";
  }
  for (int i = 0; i < kInLine; ++i) EXPECT_EQ(names->asked(fmt::format("stall-line-{}.test", i)), 0) << i;

  names->release();
  EXPECT_TRUE(done_well(ends->wait("healthy behind them", 10s)));
  for (const char* name : {"a", "b"}) EXPECT_TRUE(done_well(ends->wait(name, 10s))) << name;
}

// With nothing on the wire the loop sleeps until something wakes it, but the time-out of one in
// line for a lookup slot does: it ends as its time runs out, while the stalled lookups that hold
// the slots, their own transfers long gone, still run. Before, it ended only as the idle loop
// woke by itself, a minute later.
TEST(TransferLoop, TheLoopWakesForTheTimeOutOfOneInLineForALookupSlot) {
  WithNames with;
  TransferLoop& loop = *with.loop;
  const auto& names = with.names;
  const auto& ends = with.ends;
  const auto url = [&](const std::string& host) { return with.url(host); };

  // Their time runs out while their names are looked up; the lookups go on, holding both slots.
  for (const char* name : {"a", "b"})
    send(loop, ends, {name, url(fmt::format("stall-{}.test", name)), TransferClass::Bulk, 200ms});
  for (const char* name : {"a", "b"}) {
    const auto e = ends->wait(name, 10s);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->how, LoopEnd::LookupTimedOut) << name;
  }

  send(loop, ends, {"in line", url("stall-c.test"), TransferClass::Bulk, 500ms});
  // Half the minute the idle loop sleeps: only its own time-out ends it sooner.
  const auto e = ends->wait("in line", 30s);
  ASSERT_TRUE(e) << "the loop slept past its time-out";
  EXPECT_EQ(e->how, LoopEnd::LookupTimedOut);
  EXPECT_EQ(e->code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(names->asked("stall-c.test"), 0);
}

// A bulk room of 64 KB: a body that would overfill it pauses, its time standing still, until
// room is given back; the user's bodies have a room of their own.
TEST(TransferLoop, ABodyPausesForRoomWithItsTimeStandingStill) {
  cv::testing::LoopbackServer healthy;
  serve(healthy);
  TransferLoop& loop = cv::http::start_loop(
      LoopCapacity{.transfers = 16, .lookups = 4, .body_room = 64u << 10, .user_body_room = 64u << 10});
  auto ends = std::make_shared<Ends>();
  const std::string body = healthy.url("/bytes/49152");

  // Two bodies held past the room's end (the oldest always goes on while some is left).
  for (const char* name : {"held 1", "held 2"}) {
    send(loop, ends, {name, body, TransferClass::Bulk, 5s, false, true});
    ASSERT_TRUE(done_well(ends->wait(name, 30s))) << name;
  }
  // Its time-out leaves a loaded machine time for the connection, the head and the rest of the
  // body; the pause outlasts it, so a pause that counted would end it.
  send(loop, ends, {"paused", body, TransferClass::Bulk, 2s, false, true});
  send(loop, ends, {"user", body, TransferClass::User, 5s, false, true});
  const auto user = ends->wait("user", 30s);
  EXPECT_TRUE(done_well(user)) << "the user's body paused for bulk room";
  if (user) {
    EXPECT_EQ(user->bytes, 49152u);
  }
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(ends->ended("paused")) << "a body went past its room, or its pause counted against its 2 s";

  ends->release("held 1");
  const auto paused = ends->wait("paused", 30s);
  EXPECT_TRUE(done_well(paused));
  if (paused) {
    EXPECT_EQ(paused->bytes, 49152u);
  }
}

// A transfer paused for room gets what libcurl kept of its read as it goes on again; when its
// owner refuses that, the transfer ends with the refusal. Before, the refusal was lost and
// libcurl ended the transfer well, its body cut short.
TEST(TransferLoop, ARefusalOfWhatAPauseKeptEndsTheTransfer) {
  cv::testing::LoopbackServer healthy;
  serve(healthy);
  TransferLoop& loop = cv::http::start_loop(
      LoopCapacity{.transfers = 16, .lookups = 4, .body_room = 64u << 10, .user_body_room = 64u << 10});
  auto ends = std::make_shared<Ends>();

  for (const TransferClass of : {TransferClass::Bulk, TransferClass::User}) {
    const std::string round = of == TransferClass::Bulk ? "bulk" : "the user's";
    // A body that fills the room by itself: the next one pauses at its first read.
    send(loop, ends, {round + " held", healthy.url("/bytes/65536"), of, 5s, false, true});
    ASSERT_TRUE(done_well(ends->wait(round + " held", 5s))) << round;
    send(loop, ends, {round + " refused", healthy.url("/bytes/1000"), of, 20s, false, true, true});
    ASSERT_TRUE(wait_until([&] { return ends->paused(round + " refused"); }, 5s)) << round;

    ends->release(round + " held");
    const auto e = ends->wait(round + " refused", 5s);
    ASSERT_TRUE(e) << round;
    EXPECT_EQ(e->how, LoopEnd::Done) << round;
    EXPECT_EQ(e->code, CURLE_WRITE_ERROR) << round << ": ended with " << curl_easy_strerror(e->code);
    EXPECT_EQ(e->bytes, 0u) << round;
  }
}

// While a transfer of the user's waits, bulk bodies take in at most a share a turn and give way
// for the rest; without one, they never do. Either way the body comes whole.
TEST(TransferLoop, BulkBodiesGiveWayOnlyWhileTheUsersWait) {
  cv::testing::LoopbackServer healthy;
  serve(healthy);
  cv::testing::StalledServer silent;
  TransferLoop& loop = cv::http::start_loop(LoopCapacity{.transfers = 16, .lookups = 4});
  auto ends = std::make_shared<Ends>();
  constexpr std::size_t kBytes = 8u << 20, kBodies = 4;
  const std::string body = healthy.url(fmt::format("/bytes/{}", kBytes));

  for (const bool user_waits : {false, true}) {
    const std::string round = user_waits ? "while the user's waits" : "alone";
    if (user_waits) {
      send(loop, ends, {"user", silent.url(0), TransferClass::User, 20s});
      ASSERT_TRUE(wait_until([&] { return silent.held() == 1; }, 30s));
    }
    for (std::size_t i = 0; i < kBodies; ++i) send(loop, ends, {fmt::format("{} {}", round, i), body});
    std::size_t gave_way = 0;
    for (std::size_t i = 0; i < kBodies; ++i) {
      const auto e = ends->wait(fmt::format("{} {}", round, i), 30s);
      ASSERT_TRUE(done_well(e)) << round << " " << i;
      EXPECT_EQ(e->bytes, kBytes) << round << " " << i;
      gave_way += e->gave_way;
    }
    if (user_waits) {
      EXPECT_GT(gave_way, 0u) << round;
    }
    else EXPECT_EQ(gave_way, 0u) << round;
  }
  EXPECT_FALSE(ends->ended("user"));
}

}  // namespace
