#pragma once
// The process-wide mark that the program is quitting. Long work reads it to stop early: the
// refresh of all feeds between batches and in its pauses, HTTP transfers while they wait.
#include <chrono>

namespace cv::rt {

// What work refused or dropped because of it answers.
inline constexpr const char* kQuitting = "the program is quitting";

// Sets the mark (for good) and wakes every pause_unless_quitting.
void begin_quitting();

bool quitting();

// Waits for the length unless the program is quitting or starts to meanwhile; true when the
// whole length passed.
bool pause_unless_quitting(std::chrono::milliseconds length);

}  // namespace cv::rt
