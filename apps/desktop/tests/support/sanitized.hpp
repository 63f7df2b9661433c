#pragma once
// Whether these tests are built with the address sanitizer, as the programs they run are.

namespace cv::testing {

// Sanitized builds hold far more memory per allocation and keep freed blocks for a while: a
// bound on a process's peak memory means nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace cv::testing
