#pragma once
// Key form checks and model lists of the AI settings form.
#include <string_view>

#include <nlohmann/json.hpp>

namespace cv::ai {

// Throws cv::Error with the form's text when the key does not have the provider's form.
void validate_api_key(std::string_view provider, std::string_view key);
// The models of a provider (case-insensitive name), the recommended one first.
nlohmann::ordered_json available_models(std::string_view provider);

}  // namespace cv::ai
