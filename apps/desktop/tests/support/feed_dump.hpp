#pragma once
// Every value of a feed reader's answer as one text, so that two readers' answers compare as one
// string and a difference shows where it lies.
#include <string>
#include <string_view>

#include "formats/feed_xml.hpp"

namespace cv::testing {

std::string dump(const cv::feed_xml::FeedDocument& d);

// What a reader gives, or "refused: " and the error of a document it refuses: both are answers,
// and the two readers must give the same one.
std::string outcome(cv::feed_xml::FeedDocument (*read)(std::string_view), std::string_view in);

}  // namespace cv::testing
