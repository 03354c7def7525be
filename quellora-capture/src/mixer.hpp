#pragma once

// The capture mixer's arithmetic: one ring per captured stream, placed on one
// clock of 48 kHz frame positions (CLOCK_MONOTONIC microseconds × 48 / 1000),
// and summed in 10 ms blocks a fixed delay behind the newest sound. No
// platform code: the sound server's thread writes the rings, a clock thread
// mixes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quellora_capture::mac::audio::mix {

constexpr std::int64_t kBlockFrames = 480;  // one chunk, 10 ms
// The mix runs this far behind the newest sound. Streams hand it over in
// 10 ms fragments, so a frame is up to 10 ms old when it reaches its ring;
// another 10 ms absorbs the scheduling jitter of the server's thread and of
// ours on a busy machine. More would only add latency.
constexpr std::int64_t kDelayFrames = 960;  // 20 ms

inline std::int64_t frame_of(std::int64_t us) { return us * 48 / 1000; }
inline std::int64_t time_of(std::int64_t frame) { return frame * 1000 / 48; }

// One stream's frames at their clock positions. One producer writes, one
// consumer reads; neither ever waits for the other. Samples are atomics, so
// even a reader overtaken by the writer reads defined values, and it
// discards them.
class Ring {
 public:
  static constexpr std::int64_t kFrames = 8192;  // about 170 ms
  // The most frames written before `end` moves on.
  static constexpr std::int64_t kPiece = 1024;

  Ring();

  // Producer: empties the ring; the next frame goes at position `at`.
  void restart(std::int64_t at);
  // Producer: silence up to position `at`, or a restart there when that is
  // more than the ring holds.
  void skip_to(std::int64_t at);
  // Producer: appends frames at `end` (stereo interleaved; null is silence).
  void write(const float* stereo, std::size_t frames);

  // Consumer: adds the frames of [from, from + out.size() / 2) that the ring
  // holds to `out`; returns how many it held.
  std::size_t add_to(std::int64_t from, std::span<float> out) const;
  std::int64_t end() const { return end_.load(); }
  bool empty() const { return end_.load() == begin_.load(); }

 private:
  std::unique_ptr<std::atomic<float>[]> samples_;
  // Odd while `restart` moves both ends; a reader that sees it change skips.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::int64_t> begin_{0}, end_{0};
};

// Where a stream's fragments go in its ring. A fragment that reaches the
// server's thread at clock position `arrival_end` ends there, give or take
// the thread's jitter. Fragments are laid end to end: a burst after a stall
// of either side's thread belongs to the time before it. A stream that runs
// away from its arrivals for good starts again at its arrival: one far
// behind (paused, or more than the ring holds), one far ahead, and one whose
// fragments keep coming at their pace more than kLateFrames behind (it lost
// sound at its source), which would miss every block. Slow drift between the
// stream's clock and ours is taken up one frame at a time (a frame repeated
// or left out) once it lasts beyond kNudgeFrames. Fragments that come
// together (a burst, or one fragment in pieces) are measured as one. A jump
// forward keeps what the ring holds; only a jump back or one farther than
// the ring reaches empties it.
class Writer {
 public:
  static constexpr std::int64_t kBehindFrames = 7200;  // 150 ms
  static constexpr std::int64_t kAheadFrames = 1920;   // 40 ms
  static constexpr std::int64_t kLateFrames = kDelayFrames - kBlockFrames;
  static constexpr std::int64_t kNudgeFrames = 96;  // 2 ms
  // How fast its lows and highs of lateness are forgotten, in frames a second:
  // ten times the drift of a sound card's clock (200 ppm), and slow beside
  // the wobble of a stream that hands over pieces of uneven size.
  static constexpr std::int64_t kForgetFrames = 96;
  // Fragments this close in time came together.
  static constexpr std::int64_t kTogetherFrames = 96;  // 2 ms

  void push(Ring& ring, std::int64_t arrival_end, const float* stereo, std::size_t frames);

 private:
  bool started_ = false;
  std::int64_t last_arrival_ = 0;
  int late_streak_ = 0;          // groups of fragments in a row that came too late
  std::int64_t least_ = 0;       // the least lateness of late: how late it stays
  std::int64_t most_ = 0;        // the most lateness of late: how early it stays
  std::int64_t forgetting_ = 0;  // what is not yet forgotten of them, × 48000
};

// The clock of the mix: which block falls due when. A block is due once the
// newest frame of any stream lies the delay beyond its end, so one stalled
// stream is never waited for while others play; when none delivers (nothing
// plays, or this whole process stalled) it is due at most kWaitFrames later,
// as silence for what is missing.
class MixClock {
 public:
  static constexpr std::int64_t kWaitFrames = 4800;  // 100 ms
  // Blocks more than this far behind are skipped rather than mixed late.
  static constexpr std::int64_t kMaxBehindFrames = 4800;  // 100 ms

  // The first frame of the next block once it is due at clock position `now`
  // with the streams' newest frame ending at `newest`, else nothing; each
  // block starts where the last one ended.
  std::optional<std::int64_t> due(std::int64_t now, std::optional<std::int64_t> newest);
  // The clock position at which the next block falls due while streams play.
  std::int64_t next_due() const { return next_ + kBlockFrames + kDelayFrames; }
  // Whether `due` would give a block now.
  bool is_due(std::int64_t now, std::optional<std::int64_t> newest) const {
    return started_ && next_ + kBlockFrames <= limit(now, newest);
  }

 private:
  // Where the blocks due at `now` end.
  static std::int64_t limit(std::int64_t now, std::optional<std::int64_t> newest);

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
  // Clock thread: where the newest frame of any ring in use ends.
  std::optional<std::int64_t> newest() const;

  // Clock thread: the sum of frames [from, from + out.size() / 2) of every
  // ring in use (absent frames are silence); never waits for a stream.
  // Returns how many rings held frames of the block.
  std::size_t mix(std::int64_t from, std::span<float> out);

 private:
  enum State : int { kFree, kLive, kRetired };
  struct Slot {
    Ring ring;
    std::atomic<int> state{kFree};
  };
  std::unique_ptr<Slot[]> slots_;
};

// Mixes every block due at `now` into `block` and hands each on with
// `emit(from)`. Blocks that no stream held any sound of are left out while
// later ones are due too, until one with sound has gone: such a run falls due
// at once when streams deliver again after the clock went on without them (a
// capture whose sink rendered ahead before it began, or every stream stalled),
// and sent at once it would leave the receiver that much more sound buffered,
// which it plays off only slowly, a little faster than it should for seconds.
template <class Emit>
void mix_due(MixClock& clock, Mixer& mixer, std::int64_t now, std::span<float> block, Emit&& emit) {
  bool sounded = false;
  while (auto from = clock.due(now, mixer.newest())) {
    const bool held = mixer.mix(*from, block) > 0;
    sounded = sounded || held;
    if (!sounded && clock.is_due(now, mixer.newest())) continue;
    emit(*from);
  }
}

}  // namespace quellora_capture::mac::audio::mix
