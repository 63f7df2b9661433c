#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) over raw bytes, keys as two
// little-endian 64-bit words. Both keys zero is what the machine id and the logo file names use.
#include <cstdint>
#include <string_view>

namespace cv {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace cv
