#include "formats/siphash.hpp"

#include "cv_id/cv_id.hpp"

namespace cv {

// One implementation for the process: the id library needs it for machine ids and cannot link
// the core, so the core uses the library's.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return cv_id::siphash13(bytes, k0, k1);
}

}  // namespace cv
