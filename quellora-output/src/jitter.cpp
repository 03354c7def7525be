#include "quellora_output/jitter.hpp"

#include <algorithm>
#include <cmath>

namespace quellora_output::audio {

namespace {
constexpr float level_smoothing = 0.05f;
constexpr float drift_on = 768;
constexpr float drift_off = 192;
constexpr std::uint32_t correction_period = 200;
constexpr std::size_t initial_storage = 48000;
}  // namespace

std::size_t high_for(std::uint32_t target_ms) {
  std::size_t t = target_ms;
  return (t + std::max<std::size_t>(t / 2, 40)) * samples_per_ms;
}

std::size_t Jitter::storage_for(std::uint32_t target_ms) {
  return std::max(initial_storage, high_for(target_ms));
}

Jitter::Jitter(std::uint32_t target_ms)
    : ring_(storage_for(target_ms)),
      target_(std::size_t{target_ms} * samples_per_ms),
      high_(high_for(target_ms)) {}

void Jitter::drop_oldest(std::size_t n) {
  n = std::min(n, count_);
  head_ = (head_ + n) % ring_.size();
  count_ -= n;
}

float Jitter::pop() {
  float v = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return v;
}

void Jitter::push(std::span<const float> samples) {
  std::size_t n = samples.size() & ~std::size_t{1};
  std::size_t skip = 0;
  if (count_ + n > high_) {
    // Keep exactly the newest target samples of old + new, without overfilling the ring.
    std::size_t excess = count_ + n - target_;
    std::size_t from_old = std::min(excess, count_);
    drop_oldest(from_old);
    skip = excess - from_old;
    ++overflows_;
  }
  std::size_t cap = ring_.size();
  std::size_t tail = (head_ + count_) % cap;
  for (std::size_t i = skip; i < n; ++i) {
    ring_[tail] = samples[i];
    tail = tail + 1 == cap ? 0 : tail + 1;
  }
  count_ += n - skip;
}

void Jitter::fill(std::span<float> out) {
  std::size_t n = out.size();
  if (!started_) {
    if (count_ < target_) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    // Playback begins at the target. What came beyond it before the device first asked (a
    // stream that took a while to open, a burst) is dropped now rather than played off by the
    // drift correction, a little fast for seconds, which bends a tone enough to lose it.
    drop_oldest(count_ - target_);
    started_ = true;
    level_ = static_cast<float>(count_);
  }
  auto mid = static_cast<std::int64_t>(count_) - static_cast<std::int64_t>(n / 2);
  level_ += (static_cast<float>(std::max<std::int64_t>(mid, 0)) - level_) * level_smoothing;
  float target = static_cast<float>(target_);
  float d = std::fabs(level_ - target);
  if (d > drift_on) {
    drift_ = level_ > target ? -1 : 1;
  } else if (d < drift_off) {
    drift_ = 0;
  }
  for (std::size_t i = 0; i < n; i += 2) {
    if (i + 1 == n) {
      // A lone trailing slot gets silence: consuming one value would swap left and right.
      out[i] = 0;
      break;
    }
    counter_ = (counter_ + 1) % correction_period;
    if (counter_ == 0 && drift_ == -1 && count_ > 3) {
      drop_oldest(2);
      level_ -= 2;
    } else if (counter_ == 0 && drift_ == 1 && started_) {
      // Repeat only while playing: after an underrun the rest of the callback stays silent.
      out[i] = last_[0];
      out[i + 1] = last_[1];
      level_ += 2;
      continue;
    }
    if (count_ >= 2) {
      last_[0] = out[i] = pop();
      last_[1] = out[i + 1] = pop();
    } else {
      out[i] = out[i + 1] = 0;
      if (started_) {
        started_ = false;
        ++underruns_;
      }
    }
  }
}

void Jitter::retarget(int mode, std::uint32_t target_ms) {
  std::size_t e = std::size_t{target_ms} * samples_per_ms;
  if (mode == 0 && started_) {
    if (count_ < e) {
      std::size_t pad = std::min(e, ring_.size()) - count_;
      std::size_t cap = ring_.size();
      head_ = (head_ + cap - pad % cap) % cap;
      for (std::size_t i = 0; i < pad; ++i) ring_[(head_ + i) % cap] = 0.0f;
      count_ += pad;
    } else if (count_ > e) {
      drop_oldest(count_ - e);
    }
    level_ = static_cast<float>(e);
  }
  target_ = e;
  high_ = high_for(target_ms);
}

std::vector<float> Jitter::adopt(std::vector<float> storage) {
  if (storage.size() <= ring_.size()) return storage;
  for (std::size_t i = 0; i < count_; ++i) storage[i] = ring_[(head_ + i) % ring_.size()];
  head_ = 0;
  ring_.swap(storage);
  return storage;
}

JitterStats Jitter::stats() const {
  return {underruns_, overflows_, static_cast<float>((count_ / 2) * 1000) / 48000.0f};
}

}  // namespace quellora_output::audio
