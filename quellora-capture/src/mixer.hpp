#pragma once

// The capture mixer's arithmetic: one ring per captured stream, placed on one
// clock of 48 kHz frame positions (CLOCK_MONOTONIC microseconds × 48 / 1000),
// and summed in 10 ms blocks a fixed delay behind that clock. No platform
// code: the sound server's thread writes the rings, a clock thread mixes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quellora_capture::mac::audio::mix {

constexpr std::int64_t kBlockFrames = 480;  // one chunk, 10 ms
// The mix runs this far behind the clock. Streams hand their sound over in
// 10 ms fragments, so a frame is up to 10 ms old when it reaches its ring;
// another 10 ms absorbs the scheduling jitter of the server's thread and of
// ours on a busy machine. More would only add latency.
constexpr std::int64_t kDelayFrames = 960;  // 20 ms

inline std::int64_t frame_of(std::int64_t us) { return us * 48 / 1000; }
inline std::int64_t time_of(std::int64_t frame) { return frame * 1000 / 48; }

// One stream's frames at their clock positions. One producer writes, one
// consumer reads; neither ever waits for the other. Samples are relaxed
// atomics, so even a reader overtaken by the writer reads defined values,
// and it discards them.
class Ring {
 public:
  static constexpr std::int64_t kFrames = 8192;  // about 170 ms
  // The most frames written before `end` moves on.
  static constexpr std::int64_t kPiece = 1024;

  Ring();

  // Producer: empties the ring; the next frame goes at position `at`.
  void restart(std::int64_t at);
  // Producer: appends frames at `end` (stereo interleaved; null is silence).
  void write(const float* stereo, std::size_t frames);
  void set_latency(std::int64_t us) { latency_.store(us, std::memory_order_relaxed); }

  // Consumer: adds the frames of [from, from + out.size() / 2) that the ring
  // holds to `out`; returns how many it held.
  std::size_t add_to(std::int64_t from, std::span<float> out) const;
  std::int64_t end() const { return end_.load(); }
  std::int64_t latency() const { return latency_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<std::atomic<float>[]> samples_;
  // Odd while `restart` moves both ends; a reader that sees it change skips.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::int64_t> begin_{0}, end_{0};
  std::atomic<std::int64_t> latency_{0};
};

// Where a stream's fragments go in its ring. A fragment that reaches the
// server's thread at clock position `arrival_end` ends there, give or take
// the thread's jitter; fragments are laid end to end, and a stream that runs
// away from its arrival times by more than kResyncFrames (paused, stalled,
// restarted) starts again at its arrival. Slow drift between the stream's
// clock and ours is taken up one frame at a time (a frame repeated or left
// out) once the smoothed distance passes kNudgeFrames. A stream that keeps
// lying more than kLateFrames behind its arrivals (it lost sound at its
// source) would miss every block, so it too starts again at its arrival.
class Writer {
 public:
  static constexpr std::int64_t kResyncFrames = 1920;  // 40 ms
  static constexpr std::int64_t kNudgeFrames = 96;     // 2 ms
  static constexpr std::int64_t kLateFrames = kDelayFrames - kBlockFrames;

  void push(Ring& ring, std::int64_t arrival_end, const float* stereo, std::size_t frames);

 private:
  bool started_ = false;
  std::int64_t drift16_ = 0;  // smoothed (arrival - position) × 16
};

// The clock of the mix: which block falls due when.
class MixClock {
 public:
  // Blocks more than this far behind are skipped rather than mixed late.
  static constexpr std::int64_t kMaxBehindFrames = 4800;  // 100 ms

  // The first frame of the next block once it is due at clock position
  // `now`, else nothing; each block starts where the last one ended.
  std::optional<std::int64_t> due(std::int64_t now);
  // The clock position at which the next block falls due.
  std::int64_t next_due() const { return next_ + kBlockFrames + kDelayFrames; }

 private:
  bool started_ = false;
  std::int64_t next_ = 0;
};

// The rings of one capture, preallocated, and their sum.
class Mixer {
 public:
  static constexpr std::size_t kSlots = 32;

  Mixer();

  // Control thread: an emptied ring for a new stream, null when all are in use.
  Ring* claim();
  // Control thread: the ring's producer has stopped for good; the clock frees
  // the ring at its next block.
  void retire(Ring* ring);
  std::size_t in_use() const;

  struct Mixed {
    std::size_t streams = 0;      // rings that held frames of the block
    std::int64_t latency_us = 0;  // their mean latency
  };
  // Clock thread: the sum of frames [from, from + out.size() / 2) of every
  // ring in use (absent frames are silence); never waits for a stream.
  Mixed mix(std::int64_t from, std::span<float> out);

 private:
  enum State : int { kFree, kLive, kRetired };
  struct Slot {
    Ring ring;
    std::atomic<int> state{kFree};
  };
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace quellora_capture::mac::audio::mix
