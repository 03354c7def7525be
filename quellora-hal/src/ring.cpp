/*
 * Keeps a window of frame positions, start included and end excluded, over a fixed sample array. A
 * write extends or restarts the window and then publishes its bounds; a read copies what lies
 * inside. A clear only raises a flag, which the next write takes down.
 */
#include "ring.hpp"

namespace quellora_hal::ring {
namespace {

// The ring frame of a position: the non-negative remainder, so negative positions work.
std::size_t frame_index(std::int64_t position) {
  // The mask equals a modulo because capacity is a power of two: -1 gives 16383, where the %
  // operator would give -1.
  return static_cast<std::size_t>(position & (Ring::capacity - 1));
}
static_assert((Ring::capacity & (Ring::capacity - 1)) == 0);

}  // namespace

std::int64_t frame_position(double position) {
  constexpr double limit = 4611686018427387904.0;  // 2^62
  // Negated so that NaN, which fails both comparisons, also becomes 0.
  if (!(position > -limit && position < limit)) return 0;
  return static_cast<std::int64_t>(position);
}

void Ring::write(const float* samples, std::size_t count, double position) {
  const std::int64_t pos = frame_position(position);
  const auto frames = static_cast<std::int64_t>(count / 2);
  if (clear_pending_.load(std::memory_order_acquire)) {
    // Empty the window before taking the request, so no reader sees the old one again.
    start_.store(pos, std::memory_order_release);
    end_.store(pos, std::memory_order_release);
    clear_pending_.store(false, std::memory_order_release);
  }
  std::int64_t start = start_.load(std::memory_order_relaxed);
  // Only a write at exactly the old end continues the window.
  if (pos != end_.load(std::memory_order_relaxed)) start = pos;
  for (std::int64_t i = 0; i < frames; ++i) {
    const std::size_t at = 2 * frame_index(pos + i);
    samples_[at] = samples[2 * i];
    samples_[at + 1] = samples[2 * i + 1];
  }
  const std::int64_t end = pos + frames;
  // Older frames are overwritten by now: a window from 0 to 16384 extended by 512 starts at 512.
  if (start < end - capacity) start = end - capacity;
  start_.store(start, std::memory_order_relaxed);
  end_.store(end, std::memory_order_relaxed);
}

void Ring::read(float* out, std::size_t count, double position) const {
  const std::int64_t pos = frame_position(position);
  const std::int64_t start = this->start();
  const std::int64_t end = this->end();
  const auto frames = static_cast<std::int64_t>(count / 2);
  for (std::int64_t i = 0; i < frames; ++i) {
    const std::int64_t p = pos + i;
    if (p >= start && p < end) {
      const std::size_t at = 2 * frame_index(p);
      out[2 * i] = samples_[at];
      out[2 * i + 1] = samples_[at + 1];
    } else {
      out[2 * i] = 0.0f;
      out[2 * i + 1] = 0.0f;
    }
  }
}

void Ring::clear() { clear_pending_.store(true, std::memory_order_release); }

}  // namespace quellora_hal::ring
