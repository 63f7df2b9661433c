/*
 * Declares the token reply that login and registration share, its checked reader, its JSON form
 * for the caller, and the request body both commands send.
 */
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "formats/json_decode.hpp"

namespace cv::sync {

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;
};

AuthResponse read_auth_response(const nlohmann::json& v);
nlohmann::ordered_json to_json(const AuthResponse& a);
std::string auth_credentials_body(const std::string& email, const std::string& password);

}  // namespace cv::sync
