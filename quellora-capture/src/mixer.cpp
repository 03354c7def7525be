/*
 * Places each stream's fragments in a ring by clock position and sums the rings into blocks.
 * Writer::push picks the position and writes through the ring's producer calls; on the clock side
 * Mixer::newest feeds MixClock::due, whose result tells Mixer::mix which frames to read through
 * add_to. Producer and consumer share only atomics: a ring's ends and sequence count, and a slot's
 * state, which goes from free to live to retired and is set free again by mix.
 */
#include "mixer.hpp"

#include <algorithm>

namespace quellora_capture::mac::audio::mix {
namespace {

// The remainder takes the sign of the position, so a negative one is wrapped: -1 gives -1, then
// slot 8191.
std::size_t slot_of(std::int64_t position) {
  const std::int64_t m = position % Ring::kFrames;
  return static_cast<std::size_t>(m < 0 ? m + Ring::kFrames : m);
}

}  // namespace

Ring::Ring() : samples_(std::make_unique<std::atomic<float>[]>(2 * kFrames)) {}

void Ring::restart(std::int64_t at) {
  const std::uint64_t s = seq_.load(std::memory_order_relaxed);
  // The odd count turns add_to away while the two ends disagree; the new even count stops a read
  // that began before the restart.
  seq_.store(s + 1);
  begin_.store(at);
  end_.store(at);
  seq_.store(s + 2);
}

void Ring::skip_to(std::int64_t at) {
  const std::int64_t gap = at - end_.load(std::memory_order_relaxed);
  // From 8192 - 1024 = 7168 frames on, that much silence would push all older frames out of the
  // range add_to accepts, so nothing is lost by restarting.
  if (gap >= kFrames - kPiece) {
    restart(at);
  } else if (gap > 0) {
    write(nullptr, static_cast<std::size_t>(gap));
  }
}

void Ring::write(const float* stereo, std::size_t frames) {
  std::int64_t e = end_.load(std::memory_order_relaxed);
  std::size_t done = 0;
  while (done < frames) {
    // At most kPiece frames are overwritten before `end_` tells of it; the margin in add_to
    // depends on this bound.
    const std::size_t n = std::min<std::size_t>(frames - done, kPiece);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t slot = 2 * slot_of(e + static_cast<std::int64_t>(i));
      const float l = stereo != nullptr ? stereo[2 * (done + i)] : 0.0f;
      const float r = stereo != nullptr ? stereo[2 * (done + i) + 1] : 0.0f;
      // Release: a reader that sees an overwritten value also sees how far
      // `end` had come, and so knows to discard it.
      samples_[slot].store(l, std::memory_order_release);
      samples_[slot + 1].store(r, std::memory_order_release);
    }
    e += static_cast<std::int64_t>(n);
    done += n;
    end_.store(e);
  }
}

std::size_t Ring::add_to(std::int64_t from, std::span<float> out) const {
  const std::uint64_t s1 = seq_.load();
  if ((s1 & 1) != 0) return 0;  // being restarted: absent from this block
  const std::int64_t b = begin_.load();
  const std::int64_t e = end_.load();
  if (seq_.load() != s1) return 0;
  const auto n = static_cast<std::int64_t>(out.size() / 2);
  // Starts above what the writer may be overwriting now: with an end of 10000, the oldest frame
  // taken is 10000 - 8192 + 1024 = 2832.
  std::int64_t lo = std::max({from, b, e - kFrames + kPiece});
  const std::int64_t hi = std::min(from + n, e);
  std::size_t held = 0;
  // Read a piece, then check that the writer has not come round over it.
  constexpr std::int64_t kStep = 128;
  float tmp[2 * kStep];
  while (lo < hi) {
    const std::int64_t len = std::min(hi - lo, kStep);
    for (std::int64_t i = 0; i < len; ++i) {
      const std::size_t slot = 2 * slot_of(lo + i);
      tmp[2 * i] = samples_[slot].load(std::memory_order_acquire);
      tmp[2 * i + 1] = samples_[slot + 1].load(std::memory_order_acquire);
    }
    if (seq_.load() != s1) break;
    // The end is read again after the copy. If it went from 10000 to 10100, `valid` is 2932, and a
    // piece copied from 2832 loses its first 100 frames.
    const std::int64_t valid = end_.load() + kPiece - kFrames;
    for (std::int64_t i = std::max<std::int64_t>(0, valid - lo); i < len; ++i) {
      const auto at = static_cast<std::size_t>(2 * (lo + i - from));
      out[at] += tmp[2 * i];
      out[at + 1] += tmp[2 * i + 1];
      ++held;
    }
    lo += len;
  }
  return held;
}

void Writer::push(Ring& ring, std::int64_t arrival_end, const float* stereo, std::size_t frames) {
  if (frames == 0) return;
  const auto n = static_cast<std::int64_t>(frames);
  // Fragments that come together (a burst, or one cut in pieces) tell the
  // time only once they are all in: how far the last one's arrival lies
  // beyond where they ended is the stream's lateness.
  const bool apart = !started_ || arrival_end - last_arrival_ > kTogetherFrames;
  if (apart && started_) {
    // Taken before this fragment is written, so the ring still ends where the previous group did.
    const std::int64_t lag = last_arrival_ - ring.end();
    late_streak_ = lag > kLateFrames ? late_streak_ + 1 : 0;
    // Its lows and highs, forgotten at kForgetFrames a second of arrivals.
    forgetting_ += (arrival_end - last_arrival_) * kForgetFrames;
    // The remainder carries over so that short gaps count: 480 frames add 46080, which forgets
    // nothing; the next 480 make 92160, which forgets one frame and keeps 44160.
    const std::int64_t forget = forgetting_ / 48000;
    forgetting_ %= 48000;
    // A lower lag pulls `least_` down at once, while a rise is followed only at the rate of
    // forgetting; `most_` mirrors this. One odd group therefore cannot trigger a nudge.
    least_ = std::min(lag, least_ + forget);
    most_ = std::max(lag, most_ - forget);
  }
  last_arrival_ = arrival_end;
  const std::int64_t err = arrival_end - n - ring.end();  // > 0: behind its arrival
  const bool behind = err > kBehindFrames || late_streak_ >= 2;
  if (!started_ || err < -kAheadFrames || behind) {
    if (behind) {
      ring.skip_to(arrival_end - n);  // what it holds still plays
    } else {
      ring.restart(arrival_end - n);
    }
    started_ = true;
    late_streak_ = 0;
    // These were measured against the old placement and mean nothing after a jump.
    least_ = most_ = forgetting_ = 0;
  } else if (apart && least_ > kNudgeFrames) {
    ring.write(stereo, 1);  // the first frame twice: later frames land one later
    // The repeated frame cuts every later lag by one, so both bounds move with it.
    --least_, --most_;
  } else if (apart && most_ < -kNudgeFrames && frames > 1) {
    if (stereo != nullptr) stereo += 2;  // the first frame left out
    --frames;
    ++least_, ++most_;
  }
  ring.write(stereo, frames);
}

// Holds the newest end between now - 4800 and now, then takes off the delay: at 100000, a newest
// end of 99900 gives 98940, and none gives 94240.
std::int64_t MixClock::limit(std::int64_t now, std::optional<std::int64_t> newest) {
  const std::int64_t latest = newest ? std::min(*newest, now) : now - kWaitFrames;
  return std::max(latest, now - kWaitFrames) - kDelayFrames;
}

std::optional<std::int64_t> MixClock::due(std::int64_t now, std::optional<std::int64_t> newest) {
  const std::int64_t limit = MixClock::limit(now, newest);
  if (!started_ || limit - next_ > kMaxBehindFrames + kBlockFrames) {
    // Leaves exactly one block due, which the code below returns at once.
    next_ = limit - kBlockFrames;
    started_ = true;
  }
  if (next_ + kBlockFrames > limit) return std::nullopt;
  const std::int64_t from = next_;
  next_ += kBlockFrames;
  return from;
}

Mixer::Mixer() : slots_(std::make_unique<Slot[]>(kSlots)) {}

Ring* Mixer::claim() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[i];
    if (s.state.load(std::memory_order_acquire) != kFree) continue;
    s.ring.restart(0);
    // Published after the restart, so the clock thread finds the ring empty and not with a former
    // stream's frames.
    s.state.store(kLive, std::memory_order_release);
    return &s.ring;
  }
  return nullptr;
}

void Mixer::retire(Ring* ring) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    // Only marked here, because mix may be reading this ring at the moment; until mix passes
    // again, in_use still counts it.
    if (&slots_[i].ring == ring) slots_[i].state.store(kRetired, std::memory_order_release);
  }
}

std::size_t Mixer::in_use() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slots_[i].state.load(std::memory_order_acquire) != kFree) ++n;
  }
  return n;
}

std::optional<std::int64_t> Mixer::newest() const {
  std::optional<std::int64_t> n;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const Slot& s = slots_[i];
    if (s.state.load(std::memory_order_acquire) != kLive || s.ring.empty()) continue;
    n = std::max(n.value_or(s.ring.end()), s.ring.end());
  }
  return n;
}

std::size_t Mixer::mix(std::int64_t from, std::span<float> out) {
  // Needed because add_to adds to what the block already holds.
  std::fill(out.begin(), out.end(), 0.0f);
  std::size_t streams = 0;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[i];
    const int state = s.state.load(std::memory_order_acquire);
    if (state == kRetired) {
      s.state.store(kFree, std::memory_order_release);  // no longer read: free for reuse
      continue;
    }
    if (state != kLive) continue;
    if (s.ring.add_to(from, out) > 0) ++streams;
  }
  return streams;
}

}  // namespace quellora_capture::mac::audio::mix
