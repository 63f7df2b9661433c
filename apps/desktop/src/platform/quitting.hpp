#pragma once
// The process-wide mark that the program is quitting. Long work reads it to stop early: the
// refresh of all feeds between batches and in its pauses, HTTP transfers while they wait.
#include <chrono>
#include <functional>
#include <string_view>

namespace cv::rt {

// What work refused or dropped because of it answers.
inline constexpr const char* kQuitting = "the program is quitting";

// Sets the mark (for good), wakes every pause_unless_quitting and calls every wake given to
// on_quitting.
void begin_quitting();

// For waits that cannot look at the mark themselves (a socket libcurl polls): wake is called
// once, as quitting begins, or at once when it already has.
void on_quitting(std::function<void()> wake);

bool quitting();

// Whether a failure's text tells that quitting cut the work short: work refused with kQuitting,
// or an HTTP transfer aborted as quitting began (its text ends with kQuitting).
bool cut_by_quitting(std::string_view failure);

// Waits for the length unless the program is quitting or starts to meanwhile; true when the
// whole length passed.
bool pause_unless_quitting(std::chrono::milliseconds length);

}  // namespace cv::rt
