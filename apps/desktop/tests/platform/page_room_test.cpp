#include "platform/page_room.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "formats/error.hpp"
#include "formats/html.hpp"
#include "platform/quitting.hpp"

using cv::rt::PageRoom;

// Shares that fit together are taken at once; one that does not waits until enough is given
// back, and one larger than the whole room waits for all of it.
TEST(PageRoom, ASharePastTheRoomWaitsForWhatIsGivenBack) {
  PageRoom room(1000);
  struct Case {
    const char* what;
    std::size_t held, asked;
  };
  for (const Case& c : {Case{"two halves and a little more", 600, 500}, Case{"more than the whole room", 1, 5000}}) {
    SCOPED_TRACE(c.what);
    auto first = std::make_unique<PageRoom::Ticket>(room.enter(c.held));
    std::atomic<bool> entered{false};
    std::thread second([&] {
      PageRoom::Ticket t = room.enter(c.asked);
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered.load());
    first.reset();
    second.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(room.in_use(), 0u);
  }
  PageRoom::Ticket a = room.enter(400), b = room.enter(600);  // together they fit
  EXPECT_EQ(room.in_use(), 1000u);
  a = PageRoom::Ticket();
  EXPECT_EQ(room.in_use(), 600u);
}

// Once its parse has ended a share keeps only what its tree holds: what it gives back lets a
// waiting share in at once, and the rest stays taken until the ticket goes.
TEST(PageRoom, AShareCutDownToItsTreeLetsAWaitingOneIn) {
  PageRoom room(1000);
  PageRoom::Ticket first = room.enter(900);
  std::atomic<bool> entered{false};
  std::thread second([&] {
    PageRoom::Ticket t = room.enter(500);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.keep(2000, 2000);  // more than it holds: it keeps what it has
  EXPECT_EQ(first.bytes(), 900u);
  EXPECT_FALSE(entered.load());
  first.keep(300, 300);
  second.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(room.in_use(), 300u);
  first = PageRoom::Ticket();
  EXPECT_EQ(room.in_use(), 0u);

  // A parse through the room: its share while it parses, then its tree's footprint.
  PageRoom big(cv::rt::kPageRoomBytes);
  std::string page = "<!DOCTYPE html><html><body><article>";
  while (page.size() < (1u << 20)) page += "<p>One line of an article, <a href=/next>and a link</a>.</p>";
  std::size_t share = 0;
  PageRoom::Ticket ticket;
  cv::html::ParseRoom room_calls = big.enter_into(ticket);
  auto enter = room_calls.enter;
  room_calls.enter = [&](std::size_t bytes) {
    share = bytes;
    enter(bytes);
  };
  auto doc = cv::html::Document::parse(page, cv::html::Document::ScriptStyleText::Keep, room_calls);
  EXPECT_EQ(ticket.bytes(), doc.footprint());
  EXPECT_EQ(big.in_use(), doc.footprint());
  EXPECT_LT(doc.footprint() * 4, share);
}

// A parse waiting for room must not keep its thread from the shutdown. The quitting mark is for
// good, so the wait runs in a child process of its own.
TEST(PageRoom, AWaitEndsWhenTheProgramQuits) {
  EXPECT_EXIT(
      {
        PageRoom room(1000);
        PageRoom::Ticket held = room.enter(1000);
        std::string answer;
        std::atomic<bool> done{false};
        std::thread waiter([&] {
          try {
            room.enter(10);
            answer = "entered";
          } catch (const cv::Error& e) {
            answer = e.what();
          }
          done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cv::rt::begin_quitting();
        // Still waiting long after: the wait never looked at the mark.
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) std::_Exit(2);
        waiter.join();
        std::exit(answer == cv::rt::kQuitting && room.in_use() == 1000 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A parse takes a share as large as its budget lets it hold, but handing memory back to the
// system costs about as much as the parse of an ordinary page: a share hands it back when the
// parse and its tree really took much. An ordinary page of over a megabyte, whose share alone is
// past kTrimFrom, does not; a page of as many tiny table cells, near its budget, does.
TEST(PageRoom, ASharePastTheTrimHandsBackOnlyWhatAParseReallyTook) {
  std::string ordinary = "<!doctype html><title>t</title><body>";
  while (ordinary.size() < (1200u << 10))
    ordinary += "<p class=\"para\">A paragraph of ordinary text, with <a href=\"/x\">a link</a> in it.</p>\n";
  std::string cells = "<table><tr>";
  while (cells.size() < (1700u << 10)) cells += "<td>x";
  struct Case {
    const std::string* page;
    bool hands_back;
  } cases[] = {{&ordinary, false}, {&cells, true}};
  for (const Case& c : cases) {
    PageRoom room(std::size_t{1} << 40);
    PageRoom::Ticket ticket;
    std::size_t share = 0;
    bool whole_share_counts = false;
    cv::html::ParseRoom calls = room.enter_into(ticket);
    auto enter = calls.enter;
    calls.enter = [&](std::size_t bytes) {
      share = bytes;
      enter(bytes);
      whole_share_counts = ticket.hands_back();
    };
    cv::html::Document doc = cv::html::Document::parse(*c.page, cv::html::Document::ScriptStyleText::Keep, calls);
    EXPECT_GE(share, cv::rt::kTrimFrom) << c.page->size();
    EXPECT_TRUE(whole_share_counts) << "until told what the parse took, the whole share counts";
    EXPECT_GT(doc.room_taken(), 3 * c.page->size());
    EXPECT_LE(doc.room_taken(), share);
    EXPECT_EQ(ticket.hands_back(), c.hands_back) << c.page->size() << " bytes took " << doc.room_taken();
  }
}
