// The strict JSON decode: any input either parses or throws DecodeError, nothing else, and a
// value it accepts writes out as text that reads back as the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json_decode.hpp"
#include "shell/bridge.hpp"

namespace {

using cv::json::json;

// How deep the value nests, found without recursion: the parse itself takes any depth.
std::size_t depth_of(const json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *at) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json v;
  try {
    v = cv::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const cv::json::DecodeError&) {
    return 0;
  }
  // Writing out and comparing recurse once per level, so only values as deep as the callers
  // let through are taken round; a deeper one is still a value, and its end frees it safely.
  if (depth_of(v) > static_cast<std::size_t>(cv::bridge::kMaxMessageDepth)) return 0;
  std::string text = v.dump();
  if (cv::json::parse_strict(text) != v) std::abort();
  return 0;
}
