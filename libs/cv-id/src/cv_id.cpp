/*
 * Hands out ids by packing the last timestamp and sequence into one atomic word and advancing it
 * with compare-exchange, so threads share a generator without a lock. init_global publishes a
 * heap-allocated generator under a mutex, and next_id reads that pointer with an acquire load.
 * init_global must come first: next_id aborts the process while the pointer is null.
 */
#include "cv_id/cv_id.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace cv_id {
namespace {

constexpr int kSeqBits = 12;
constexpr std::uint64_t kSeqMask = (1u << kSeqBits) - 1;

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::mutex g_init_mutex;
std::atomic<Generator*> g_generator{nullptr};

}  // namespace

IdError::IdError(std::uint16_t machine_id)
    : std::runtime_error("Invalid machine ID: " + std::to_string(machine_id) +
                         " (max: " + std::to_string(kMaxMachineId) + ")"),
      machine_id_(machine_id) {}

std::uint64_t system_clock_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(now).count());
}

Generator::Generator(std::uint16_t machine_id, ClockFn clock) : machine_id_(machine_id), clock_(clock) {
  if (machine_id > kMaxMachineId) throw IdError(machine_id);
}

std::int64_t Generator::next() {
  std::uint64_t old = state_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t last = old >> kSeqBits;
    const std::uint64_t seq = old & kSeqMask;
    std::uint64_t now = clock_();
    std::uint64_t ts;
    std::uint64_t nseq;
    // A fresh generator has state 0, so a clock reading above 0 lands here and starts at sequence
    // 0.
    if (now > last) {
      ts = now;
      nseq = 0;
    } else if (seq < kMaxSequence) {
      // Same millisecond, or the clock went back: keep the newest timestamp, count on.
      ts = last;
      nseq = seq + 1;
    } else {
      // Sequence used up: wait for the clock to pass the newest timestamp.
      while (now <= last) {
        spin_hint();
        now = clock_();
      }
      ts = now;
      nseq = 0;
    }
    const std::uint64_t desired = (ts << kSeqBits) | nseq;
    // On failure old receives the current state, and the loop recomputes from it, so two threads
    // cannot both claim one timestamp and sequence.
    if (state_.compare_exchange_strong(old, desired, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
      // The state counts from 1970 but the id from kEpochMs: one millisecond past it, machine 1
      // and sequence 0 give 4194304 + 4096 = 4198400.
      return static_cast<std::int64_t>(((ts - kEpochMs) << 22) |
                                       (static_cast<std::uint64_t>(machine_id_) << 12) | nseq);
    }
  }
}

void init_global(std::uint16_t machine_id) {
  // Checked before the existing generator is looked at, so an out-of-range id throws rather than
  // stopping the process.
  if (machine_id > kMaxMachineId) throw IdError(machine_id);
  std::lock_guard lock(g_init_mutex);
  Generator* existing = g_generator.load(std::memory_order_acquire);
  if (existing) {
    if (existing->machine_id() != machine_id)
      stop("Global generator already initialized with different machine_id");
    return;
  }
  // Lives for the rest of the process; never replaced.
  g_generator.store(new Generator(machine_id), std::memory_order_release);
}

std::int64_t next_id() {
  Generator* g = g_generator.load(std::memory_order_acquire);
  if (!g) stop("Global generator not initialized. Call init_global() first.");
  return g->next();
}

std::uint16_t machine_id_from_text(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  // The low byte adds 0 to 255, which keeps the result within kMaxMachineId; "abc" has low byte 29
  // and gives 285.
  return static_cast<std::uint16_t>(256 + (siphash13(bytes) & 0xFF));
}

}  // namespace cv_id
