#pragma once
// Snowflake ids for stored records: 64-bit signed integers made of the milliseconds since
// 2024-01-01 00:00:00 UTC (bits 22..63), a 10-bit machine id (bits 12..21) and a sequence within
// the millisecond (bits 0..11, values 0..4094). Ids of one generator strictly increase.
//
//   cv_id::init_global(machine_id);   // once at start-up; throws IdError above 1023
//   std::int64_t id = cv_id::next_id(); // any thread
//   std::uint16_t m = cv_id::machine_id_from_text("some text");  // 256..511
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cv_id {

inline constexpr std::uint64_t kEpochMs = 1704067200000ULL;  // 2024-01-01 00:00:00 UTC
inline constexpr std::uint16_t kMaxMachineId = 1023;
inline constexpr std::uint16_t kMaxSequence = 4094;  // 4095 is never handed out

class IdError : public std::runtime_error {
 public:
  enum class Kind { InvalidMachineId };
  explicit IdError(std::uint16_t machine_id);
  Kind kind() const { return Kind::InvalidMachineId; }
  std::uint16_t machine_id() const { return machine_id_; }

 private:
  std::uint16_t machine_id_;
};

// Milliseconds since 1970-01-01 00:00:00 UTC.
using ClockFn = std::uint64_t (*)();
std::uint64_t system_clock_ms();

// One generator. The process uses the global one below; tests build their own with a clock of
// their choosing.
class Generator {
 public:
  // Throws IdError for a machine id above 1023.
  explicit Generator(std::uint16_t machine_id, ClockFn clock = &system_clock_ms);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  std::int64_t next();
  std::uint16_t machine_id() const { return machine_id_; }

 private:
  std::uint16_t machine_id_;
  ClockFn clock_;
  // Last timestamp (ms since 1970) in the high bits and the sequence in the low 12 bits, so the
  // pair advances in one compare-exchange.
  std::atomic<std::uint64_t> state_{0};
};

// Creates the process-wide generator once. Throws IdError for a machine id above 1023. A second
// call with the same machine id changes nothing; with a different one the process stops.
void init_global(std::uint16_t machine_id);
// An id from the process-wide generator. Stops the process when init_global has not succeeded.
std::int64_t next_id();

// 256 plus the low 8 bits of SipHash-1-3 (zero keys) over the text's bytes followed by 0xFF.
std::uint16_t machine_id_from_text(std::string_view text);

// SipHash with c compression and d finalisation rounds over the bytes, little-endian keys.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds);
inline std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash(bytes, k0, k1, 1, 3);
}

// The parts of an id.
inline std::uint64_t id_timestamp_ms(std::int64_t id) {
  return (static_cast<std::uint64_t>(id) >> 22) + kEpochMs;
}
inline std::uint16_t id_machine(std::int64_t id) {
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(id) >> 12) & 0x3FF);
}
inline std::uint16_t id_sequence(std::int64_t id) {
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(id) & 0xFFF);
}

}  // namespace cv_id
