/*
 * Throws inside with() and checks the next call: after a cv::Error the value is still reachable,
 * after a std::logic_error with() throws cv::Error carrying kPoisonedLock.
 */
#include "platform/poisonable.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "formats/error.hpp"

TEST(Poisonable, OrdinaryErrorsPassButOtherFailuresPoison) {
  cv::Poisonable<int> v(1);
  EXPECT_THROW(v.with([](int&) -> int { throw cv::Error("reported"); }), cv::Error);
  EXPECT_EQ(v.with([](int& x) { return x; }), 1);
  EXPECT_THROW(v.with([](int&) -> int { throw std::logic_error("bug"); }), std::logic_error);
  try {
    v.with([](int& x) { return x; });
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), cv::kPoisonedLock);
  }
}
