#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The jitter buffer between the network and the sound device: 48 kHz stereo float, counted in
// samples (96 per ms). It holds a target amount, prebuffers after every underrun, trims bursts
// above a high-water mark and corrects clock drift by skipping or repeating one stereo frame now
// and then. Not thread-safe; the player guards it with one mutex.
namespace quellora_output::audio {

inline constexpr std::uint32_t samples_per_ms = 96;

// High-water mark for a target in ms: (t + max(t / 2, 40)) ms in samples.
std::size_t high_for(std::uint32_t target_ms);

struct JitterStats {
  std::uint64_t underruns = 0;
  std::uint64_t overflows = 0;
  float buffered_ms = 0;
};

class Jitter {
 public:
  explicit Jitter(std::uint32_t target_ms);

  // Appends whole stereo frames (a trailing odd value is ignored, so left and right never swap).
  // Over the high-water mark it keeps exactly the newest target samples. Never allocates.
  void push(std::span<const float> samples);

  // Fills the device buffer; no allocation, bounded by out.size().
  void fill(std::span<float> out);

  // Mode 0 (immediate) pads silence at the front or drops the oldest samples while playing;
  // mode 1 (gradual) only moves target and high. The caller grows storage first (needs_storage).
  void retarget(int mode, std::uint32_t target_ms);

  // Storage needed for a target; when larger than capacity(), hand a buffer of that size to
  // adopt() before retarget(), so the allocation happens outside the player's lock.
  static std::size_t storage_for(std::uint32_t target_ms);
  // Moves the content into the bigger buffer and returns the old one for the caller to free.
  std::vector<float> adopt(std::vector<float> storage);

  JitterStats stats() const;

  std::size_t count() const { return count_; }
  std::size_t capacity() const { return ring_.size(); }
  std::size_t target() const { return target_; }
  std::size_t high() const { return high_; }
  float level() const { return level_; }
  bool started() const { return started_; }
  int drift() const { return drift_; }

  // Test hooks: the smoothed level and pending correction drive the drift cadence.
  void set_level_for_test(float level) { level_ = level; }

 private:
  void drop_oldest(std::size_t n);
  float pop();

  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t target_ = 0;
  std::size_t high_ = 0;
  float last_[2] = {0, 0};
  std::uint64_t underruns_ = 0;
  std::uint64_t overflows_ = 0;
  float level_ = 0;
  std::uint32_t counter_ = 0;
  bool started_ = false;
  int drift_ = 0;
};

}  // namespace quellora_output::audio
