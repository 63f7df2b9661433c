#pragma once
// Every value of a feed reader's answer as one text, so that two readers' answers compare as one
// string and a difference shows where it lies.
#include <string>

#include "formats/feed_xml.hpp"

namespace cv::testing {

std::string dump(const cv::feed_xml::FeedDocument& d);

}  // namespace cv::testing
