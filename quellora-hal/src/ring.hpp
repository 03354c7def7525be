#pragma once
// The loopback ring of one virtual device: what is played into the device's output at
// a sample time comes back from its input at the same sample time. Single writer and
// reader (the device's IO thread); no lock, no allocation.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quellora_hal::ring {

// A sample time from the device's time line as a frame position: truncated toward
// zero; a value no time line reaches (not finite, beyond 2^62 frames) counts as 0.
std::int64_t frame_position(double position);

class Ring {
 public:
  static constexpr std::int64_t capacity = 16384;  // stereo frames

  // Stores count / 2 interleaved stereo frames from `position` on. A write that does
  // not continue the valid window starts a new one; the window keeps the last
  // `capacity` frames.
  void write(const float* samples, std::size_t count, double position);
  // Fills count / 2 frames from `position` on; frames outside the window are silence.
  void read(float* out, std::size_t count, double position) const;
  // Empties the window. Safe from any thread: the writer applies it at its next
  // write, and until then reads give silence, so a write running at the same moment
  // cannot bring the old window back.
  void clear();

  std::int64_t start() const { return cleared() ? 0 : start_.load(std::memory_order_acquire); }
  std::int64_t end() const { return cleared() ? 0 : end_.load(std::memory_order_acquire); }

 private:
  bool cleared() const { return clear_pending_.load(std::memory_order_acquire); }

  std::array<float, 2 * capacity> samples_{};
  std::atomic<std::int64_t> start_{0};
  std::atomic<std::int64_t> end_{0};
  std::atomic<bool> clear_pending_{false};
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace quellora_hal::ring
