#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/api_client.hpp"

namespace cv::sync {

struct DeviceResponse {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string device_type;
  std::string fingerprint;
  std::int16_t machine_id = 0;
  std::string created_at;
};

DeviceResponse read_device_response(const nlohmann::json& v);
nlohmann::ordered_json to_json(const DeviceResponse& d);

// POST /api/v1/devices/register with the client's bearer token.
DeviceResponse register_device_request(const ApiClient& client, std::int64_t user_id,
                                       const std::string& device_type,
                                       const std::string& fingerprint, const std::string& platform);

// The `sub` claim of a JSON Web Token's payload; 1 when it cannot be read.
std::int64_t decode_jwt_user_id(const std::string& token);
// The device fingerprint: the platform UUID where the hardware registry tool exists, else
// "desktop-fallback-<unix seconds>".
std::string hardware_uuid();
// The fingerprint taken from the registry tool's output, or empty when it names none.
std::string fingerprint_from_ioreg_output(const std::string& output);

}  // namespace cv::sync
