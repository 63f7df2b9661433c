#pragma once
// Strict readers of the server's records that the plain JSON decoder does not cover: the
// operation enumerations and the date-time texts.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formats/json_decode.hpp"
#include "sync/sync_time.hpp"

namespace cv::sync {

// String form, or an object with exactly one key (a wire name) holding null.
std::string read_enum(const nlohmann::json& v, std::initializer_list<std::string_view> names,
                      std::string_view type_name);

UtcTime read_datetime(const nlohmann::json& v);

}  // namespace cv::sync

namespace cv::json {
template <>
struct Decoder<cv::sync::UtcTime> {
  static cv::sync::UtcTime decode(const nlohmann::json& v) { return cv::sync::read_datetime(v); }
};
}  // namespace cv::json
