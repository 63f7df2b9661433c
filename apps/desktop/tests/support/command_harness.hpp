#pragma once
// Runs commands against a real core in tests: an AppState on a fresh database with the full
// schema, and a blocking call through the dispatcher.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/commands.hpp"

namespace cv::testing {

struct CallResult {
  bool ok;
  nlohmann::ordered_json value;
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// A temporary data directory with sqlite.db and the full schema.
std::shared_ptr<cv::AppState> make_state();

// Runs one command through the dispatcher and waits for its reply.
CallResult call(cv::AppState& state, std::string_view name, const nlohmann::json& args = nlohmann::json::object());

}  // namespace cv::testing
