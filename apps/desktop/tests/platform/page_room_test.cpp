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
    auto enter = room.enter_into(ticket);
    cv::html::Document doc = cv::html::Document::parse(*c.page, cv::html::Document::ScriptStyleText::Keep,
                                                       [&](std::size_t bytes) {
                                                         share = bytes;
                                                         enter(bytes);
                                                       });
    EXPECT_GE(share, cv::rt::kTrimFrom) << c.page->size();
    EXPECT_TRUE(ticket.hands_back()) << "until told what the parse took, the whole share counts";
    EXPECT_GT(doc.room_taken(), 4 * c.page->size());
    EXPECT_LE(doc.room_taken(), share);
    ticket.taken(doc.room_taken());
    EXPECT_EQ(ticket.hands_back(), c.hands_back) << c.page->size() << " bytes took " << doc.room_taken();
  }
}
