#pragma once
// How a test of the real program checks the way it ended on a signal.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/headless_process.hpp"

namespace cv::testing {

// What a crash, a corrupted heap or a sanitizer's finding leaves on the error output.
inline const char* const kCrashMarks[] = {"AddressSanitizer", "LeakSanitizer", "runtime error:", "double free",
                                          "tcache",           "corrupted",     "malloc(): ",     "free(): ",
                                          "Segmentation fault"};

// Ended by the signal within the limit, through the clean shutdown (all work ended within the
// quit wait, not the forced exit, which also answers 0), by returning 0 from main: no crash and,
// where the program's error output is kept, no report of one. after_signal runs as soon as the
// signal is sent.
inline void expect_clean_quit(HeadlessProcess& app, int signal, std::chrono::milliseconds limit,
                              const std::string& what, const std::function<void()>& after_signal = {}) {
  if (!app.alive()) {
    const int status = app.exit_status();
    const std::string errors = app.errors();
    ADD_FAILURE() << what << ": the program had already ended, "
                  << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                          : "with status " + std::to_string(WEXITSTATUS(status)))
                  << "\n" << errors.substr(errors.size() - std::min<std::size_t>(errors.size(), 4000));
    return;
  }
  auto took = app.end_within(signal, limit + std::chrono::seconds(20), after_signal);
  ASSERT_TRUE(took) << what << ": still running " << (limit.count() / 1000 + 20) << " s after signal " << signal;
  std::fprintf(stderr, "  %s: ended %lld ms after signal %d\n", what.c_str(), static_cast<long long>(took->count()),
               signal);
  EXPECT_LT(*took, limit) << what << ": signal " << signal;
  const std::string console = app.console();
  const std::size_t stopping = console.find("Stopping on signal");
  ASSERT_NE(stopping, std::string::npos) << what;
  const std::string after = console.substr(stopping);
  const std::string tail = after.substr(after.size() - std::min<std::size_t>(after.size(), 2000));
  EXPECT_EQ(after.find("ending the process"), std::string::npos) << what << ": forced exit\n" << tail;
  EXPECT_NE(after.find("All work ended; shutting down"), std::string::npos) << what << ": no clean shutdown\n" << tail;
  EXPECT_TRUE(WIFEXITED(app.exit_status())) << what << ": ended by signal "
                                            << (WIFSIGNALED(app.exit_status()) ? WTERMSIG(app.exit_status()) : 0);
  if (WIFEXITED(app.exit_status())) {
    EXPECT_EQ(WEXITSTATUS(app.exit_status()), 0) << what;
  }
  if (app.keeps_errors()) {
    const std::string errors = app.errors();
    for (const char* mark : kCrashMarks)
      EXPECT_EQ(errors.find(mark), std::string::npos)
          << what << ": \"" << mark << "\" on the error output\n" << errors.substr(0, 4000);
  }
}

}  // namespace cv::testing
