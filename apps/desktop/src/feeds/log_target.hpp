#pragma once
// The log target of the feeds subsystem: the feed commands, reading and storing feeds, their
// refresh and their logos all log as the feed reader.

namespace cv {

inline constexpr const char* kRssLog = "corvella::rss";

}  // namespace cv
