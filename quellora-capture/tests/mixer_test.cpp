// The capture mixer's rings and clock, and the mixer under threads (this file
// is also built alone with ThreadSanitizer).
#include "mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace quellora_capture::mac::audio::mix;

// Frames whose left value is their position and right value its negative.
std::vector<float> positions(std::int64_t from, std::size_t frames) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(static_cast<float>(from + static_cast<std::int64_t>(i)));
    v.push_back(-static_cast<float>(from + static_cast<std::int64_t>(i)));
  }
  return v;
}

std::vector<float> read(const Ring& ring, std::int64_t from, std::size_t frames,
                        std::size_t* held = nullptr) {
  std::vector<float> out(2 * frames, 0.0f);
  const std::size_t h = ring.add_to(from, out);
  if (held != nullptr) *held = h;
  return out;
}

TEST(MixRing, HoldsWhatWasWrittenAtItsPositions) {
  Ring ring;
  ring.restart(1000);
  ring.write(positions(1000, 300).data(), 300);
  std::size_t held = 0;
  // Inside: every frame where it belongs.
  EXPECT_EQ(read(ring, 1100, 100, &held), positions(1100, 100));
  EXPECT_EQ(held, 100u);
  // Straddling the start and the end: only what exists is added.
  std::vector<float> front = read(ring, 950, 100, &held);
  EXPECT_EQ(held, 50u);
  EXPECT_EQ(front[0], 0.0f);
  EXPECT_EQ(front[2 * 50], 1000.0f);
  std::vector<float> back = read(ring, 1250, 100, &held);
  EXPECT_EQ(held, 50u);
  EXPECT_EQ(back[2 * 49], 1299.0f);
  EXPECT_EQ(back[2 * 50], 0.0f);
  // Silence is written as zeros, and it counts as held.
  ring.write(nullptr, 10);
  EXPECT_EQ(read(ring, 1300, 10, &held), std::vector<float>(20, 0.0f));
  EXPECT_EQ(held, 10u);
  // Skipping ahead fills silence and keeps what the ring held.
  ring.skip_to(1400);
  EXPECT_EQ(read(ring, 1300, 100, &held), std::vector<float>(200, 0.0f));
  EXPECT_EQ(held, 100u);
  EXPECT_EQ(read(ring, 1200, 10), positions(1200, 10));
  // Further than the ring reaches, it starts again.
  ring.skip_to(1400 + Ring::kFrames);
  read(ring, 1200, 10, &held);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(ring.end(), 1400 + Ring::kFrames);
  // A restart empties the ring.
  ring.restart(5000);
  read(ring, 1100, 100, &held);
  EXPECT_EQ(held, 0u);
}

TEST(MixRing, OverwrittenFramesAreGone) {
  Ring ring;
  ring.restart(0);
  for (std::int64_t at = 0; at < 3 * Ring::kFrames; at += 1000)
    ring.write(positions(at, 1000).data(), 1000);
  std::size_t held = 0;
  read(ring, 0, 480, &held);
  EXPECT_EQ(held, 0u);
  // Only the last kFrames - kPiece frames are trusted.
  const std::int64_t end = ring.end();
  read(ring, end - Ring::kFrames + Ring::kPiece - 10, 20, &held);
  EXPECT_EQ(held, 10u);
  EXPECT_EQ(read(ring, end - 480, 480), positions(end - 480, 480));
}

// A stream's fragments of `n` frames pushed at the arrival positions given.
struct Pushed {
  Ring ring;
  Writer writer;
  void push(std::int64_t arrival_end, std::size_t n = kBlockFrames) {
    writer.push(ring, arrival_end, nullptr, n);
  }
};

TEST(MixWriter, PlacesFragments) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> arrivals;  // end positions of 480-frame fragments
    std::int64_t want_end;               // where the stream's last frame ends
  };
  const std::vector<Case> cases = {
      {"on time: end to end", {10480, 10960, 11440}, 11440},
      // A fragment 5 ms late still follows the one before, without a gap.
      {"late within the window", {10480, 11200, 11440}, 11440},
      // Three fragments handed over at once after a stall of the thread.
      {"burst", {10480, 11920, 11920, 11920}, 11920},
      // Early: a fragment before its time stays where the stream puts it.
      {"early within the window", {10480, 10700, 11440}, 11440},
      // Paused for a second: the stream starts again at its arrival.
      {"gap", {10480, 10960, 58960}, 58960},
      // Far earlier than the stream's place (a restarted stream): restarts.
      {"far early", {20480, 20960, 18000}, 18000},
  };
  for (const Case& c : cases) {
    Pushed s;
    for (std::int64_t a : c.arrivals) s.push(a);
    EXPECT_EQ(s.ring.end(), c.want_end) << c.name;
  }
}

TEST(MixWriter, DriftIsTakenUpFrameByFrame) {
  // The stream's clock runs 0.1 % slow, then fast, against ours: 480 frames
  // arrive every 480.48 (479.52) clock frames. Uncorrected it would stray by
  // 40 ms in 80 s and jump (an audible gap); corrected, it stays within ms.
  for (const double period : {480.48, 479.52}) {
    Pushed s;
    double arrival = 100000;
    std::int64_t worst = 0;
    for (int i = 0; i < 8000; ++i) {
      arrival += period;
      s.push(static_cast<std::int64_t>(arrival));
      const std::int64_t off = static_cast<std::int64_t>(arrival) - s.ring.end();
      if (i > 100) worst = std::max<std::int64_t>(worst, off < 0 ? -off : off);
    }
    EXPECT_LT(worst, 2 * Writer::kNudgeFrames) << period;
  }
}

TEST(MixWriter, JitterAloneMovesNoFrame) {
  // Arrivals wobble by ±3 ms around a steady clock: the smoothed distance
  // stays inside the nudge band, so the fragments stay end to end.
  Pushed s;
  const std::int64_t start = 200000;
  const int wobble[] = {0, 144, -144, 96, -48, 120, -120, 0};
  for (int i = 1; i <= 800; ++i) s.push(start + i * 480 + wobble[(i - 1) % 8]);
  EXPECT_EQ(s.ring.end(), start + 800 * 480);
}

TEST(MixWriter, UnevenFragmentsOnASteadyClockMoveNoFrame) {
  // A monitor stream hands over what the sink rendered, in pieces of uneven size (120 to 600
  // frames) every 10 ms; where they end wobbles by up to 2.4 ms around the clock, and a
  // larger or smaller piece can come twice in a row. None of that is drift: no frame is
  // repeated or left out, which would shift a tone's pitch and break it up.
  const std::vector<std::size_t> sizes = {594, 366, 480, 594, 594, 366, 366, 480,
                                          120, 840, 480, 600, 360, 600, 360, 480};
  for (const std::size_t pieces : {1u, 3u}) {
    Pushed s;
    std::int64_t arrival = 300000, total = 0;
    std::optional<std::int64_t> start;  // where the stream's first frame went
    int moved = 0;  // pieces after which the stream does not end where its frames do
    for (int i = 0; i < 3000; ++i) {
      arrival += 480;
      const std::size_t n = sizes[static_cast<std::size_t>(i) % sizes.size()];
      // The same piece cut in `pieces` parts that reach us a few frames apart.
      for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t part = p + 1 < pieces ? n / pieces : n - (pieces - 1) * (n / pieces);
        s.push(arrival + static_cast<std::int64_t>(3 * p), part);
        if (!start) start = s.ring.end() - static_cast<std::int64_t>(part);
      }
      total += static_cast<std::int64_t>(n);
      if (s.ring.end() != *start + total) ++moved;
    }
    EXPECT_EQ(moved, 0) << pieces;
  }
}

TEST(MixClock, BlocksFollowEachOtherOnTheClock) {
  MixClock clock;
  std::int64_t now = 1'000'000;
  // Streams on time: the first block ends the delay behind them.
  ASSERT_EQ(clock.due(now, now), now - kDelayFrames - kBlockFrames);
  EXPECT_EQ(clock.due(now, now), std::nullopt);
  EXPECT_EQ(clock.next_due(), now + kBlockFrames);
  EXPECT_EQ(clock.due(now + kBlockFrames - 1, now + kBlockFrames - 1), std::nullopt);
  EXPECT_EQ(clock.due(now + kBlockFrames, now + kBlockFrames), now - kDelayFrames);
  // Woken 35 ms late: three blocks at once, each where the last ended.
  const std::int64_t late = now + kBlockFrames + 1680;
  EXPECT_EQ(clock.due(late, late), now - kDelayFrames + kBlockFrames);
  EXPECT_EQ(clock.due(late, late), now - kDelayFrames + 2 * kBlockFrames);
  EXPECT_EQ(clock.due(late, late), now - kDelayFrames + 3 * kBlockFrames);
  EXPECT_EQ(clock.due(late, late), std::nullopt);
  // Woken after a second (a stalled thread): what cannot be caught up is skipped.
  const std::int64_t later = late + 48000;
  EXPECT_EQ(clock.due(later, later), later - kDelayFrames - kBlockFrames);
  EXPECT_EQ(clock.due(later, later), std::nullopt);
  // A stream ahead of the clock (an early fragment) does not pull the mix ahead.
  EXPECT_EQ(clock.due(later + 479, later + 2000), std::nullopt);
}

TEST(MixClock, WaitsForLateStreamsAWhileThenGoesOnWithout) {
  MixClock clock;
  std::int64_t now = 2'000'000;
  ASSERT_TRUE(clock.due(now, now));
  // Every stream stops delivering (this process stalled): nothing is due
  // until the wait is over, ...
  const std::int64_t frozen = now;
  for (std::int64_t t = now + 480; t < frozen + MixClock::kWaitFrames + kBlockFrames; t += 480) {
    EXPECT_EQ(clock.due(t, frozen), std::nullopt) << t - now;
  }
  // ... then blocks follow the clock again, the wait behind it.
  now = frozen + MixClock::kWaitFrames + kBlockFrames;
  EXPECT_EQ(clock.due(now, frozen), frozen - kDelayFrames);
  EXPECT_EQ(clock.due(now, frozen), std::nullopt);
  // A burst brings the streams back: the mix catches up.
  int caught_up = 0;
  while (clock.due(now + 480, now + 480)) ++caught_up;
  EXPECT_EQ(caught_up, 11);
  EXPECT_EQ(clock.next_due(), now + 480 + kBlockFrames);
}

TEST(MixClock, NothingPlayingGivesSilenceTheWaitBehind) {
  MixClock clock;
  const std::int64_t now = 3'000'000;
  EXPECT_EQ(clock.due(now, std::nullopt),
            now - MixClock::kWaitFrames - kDelayFrames - kBlockFrames);
  EXPECT_EQ(clock.due(now + 480, std::nullopt), now - MixClock::kWaitFrames - kDelayFrames);
}

TEST(Mixer, SumsLateEarlyAndMissingFragments) {
  // Three streams of constant values 1, 10 and 100 on one clock. The mixer
  // mixes each block when the clock says; what a stream has not delivered by
  // then is absent from the block, and never waited for.
  Mixer mixer;
  Ring* a = mixer.claim();
  Ring* b = mixer.claim();
  Ring* c = mixer.claim();
  ASSERT_TRUE(a && b && c);
  Writer wa, wb, wc;
  const std::vector<float> one(2 * kBlockFrames, 1), ten(2 * kBlockFrames, 10),
      hundred(2 * kBlockFrames, 100);

  MixClock clock;
  std::int64_t now = 1'000'000;
  std::vector<float> block(2 * kBlockFrames);
  std::vector<float> sums;  // one per block
  // Fragment k covers the clock's frames that end at now after step k; block j,
  // mixed in step j, holds fragment j - 2 (the delay is two blocks).
  for (int k = 0; k < 15; ++k) {
    now += kBlockFrames;
    wa.push(*a, now, one.data(), kBlockFrames);  // always on time
    // b: nothing for fragments 4-8 (50 ms: its client stalled), then back.
    if (k < 4 || k > 8) wb.push(*b, now, ten.data(), kBlockFrames);
    // c: fragment 3 early, together with 2; fragments 9-11 late, all at once
    // with 12 after the thread stalled for 30 ms.
    if (k == 2 || k == 12) {
      for (int f = k == 2 ? 2 : 9; f <= (k == 2 ? 3 : 12); ++f)
        wc.push(*c, now, hundred.data(), kBlockFrames);
    } else if (k != 3 && (k < 9 || k > 11)) {
      wc.push(*c, now, hundred.data(), kBlockFrames);
    }
    while (auto from = clock.due(now, mixer.newest())) {
      mixer.mix(*from, block);
      sums.push_back(block[0]);
      for (float v : block) ASSERT_EQ(v, block[0]);  // whole fragments: one sum per block
    }
  }
  const std::vector<float> want = {
      0, 0,                     // before any stream began
      111, 111, 111, 111,       // fragments 0-3, c's early one waiting for its time
      101, 101, 101, 101, 101,  // b missing: a and c go on
      // c's fragment 9 came too late for its block. b's first two after its
      // pause were laid after its last one (they might have been a burst
      // that belonged there) until the next showed they kept coming late.
      1, 101, 111, 111,  // c's 10 and 11 had been late but not too late
  };
  EXPECT_EQ(sums, want);
}

TEST(MixWriter, ABurstAfterAStallKeepsItsPlace) {
  // On time until 10960; then 75 ms in which the thread did not run, and
  // eight fragments at once: they belong one after the other from 10960 on.
  Ring ring;
  Writer w;
  w.push(ring, 10480, positions(10000, 480).data(), 480);
  w.push(ring, 10960, positions(10480, 480).data(), 480);
  for (int k = 0; k < 8; ++k) w.push(ring, 14800, positions(10960 + 480 * k, 480).data(), 480);
  EXPECT_EQ(ring.end(), 14800);
  EXPECT_EQ(read(ring, 10000, 4800), positions(10000, 4800));
}

TEST(MixWriter, AStreamThatLostSoundCatchesUpWithItsArrivals) {
  // 20 ms lost at the source: the fragments after it would sit 20 ms behind
  // their arrivals and miss their blocks; the writer starts again at the arrival.
  Ring ring;
  Writer w;
  std::int64_t now = 500000;
  auto next = [&] {
    now += 480;
    w.push(ring, now, positions(now - 480, 480).data(), 480);
  };
  for (int i = 0; i < 10; ++i) next();
  const std::int64_t before = now;
  now += 960;
  for (int i = 0; i < 40; ++i) {
    next();
    // The sound before the loss stays for the mix.
    if (i == 3) {
      EXPECT_EQ(read(ring, before - 480, 480), positions(before - 480, 480));
    }
  }
  EXPECT_EQ(ring.end(), now);
  EXPECT_EQ(read(ring, now - 480, 480), positions(now - 480, 480));
}

TEST(Mixer, StreamsLateTogetherAreMixedWhole) {
  // Both streams' fragments stop for 60 ms (this process's thread stalled),
  // then come at once: the clock waits for them, and no block lacks either.
  Mixer mixer;
  Ring* a = mixer.claim();
  Ring* b = mixer.claim();
  Writer wa, wb;
  const std::vector<float> one(2 * kBlockFrames, 1), ten(2 * kBlockFrames, 10);
  MixClock clock;
  std::int64_t now = 1'000'000;
  std::vector<float> block(2 * kBlockFrames);
  std::vector<float> sums;
  std::vector<int> owed;  // fragments generated but not yet handed over
  for (int k = 0; k < 20; ++k) {
    now += kBlockFrames;
    if (k >= 5 && k < 11) {
      owed.push_back(k);
    } else {
      for (std::size_t i = 0; i <= owed.size(); ++i) {
        wa.push(*a, now, one.data(), kBlockFrames);
        wb.push(*b, now, ten.data(), kBlockFrames);
      }
      owed.clear();
    }
    while (auto from = clock.due(now, mixer.newest())) {
      mixer.mix(*from, block);
      sums.push_back(block[0]);
    }
  }
  ASSERT_GT(sums.size(), 12u);
  EXPECT_EQ(std::count(sums.begin() + 2, sums.end(), 11.0f), static_cast<long>(sums.size() - 2));
}

TEST(Mixer, SilenceThatFellDueWhileNoStreamDeliveredIsNotSentInABurst) {
  // A capture begins on a sink that rendered ahead: for 300 ms its stream delivers nothing,
  // and the clock goes on with silence the wait behind. Then the stream delivers on time.
  // Blocks go out one per 10 ms throughout, never the wait's worth of silence at once (a
  // receiver would hold 100 ms more than it should and play it off for seconds); every block
  // with sound goes out.
  Mixer mixer;
  Ring* a = mixer.claim();
  Writer w;
  MixClock clock;
  const std::vector<float> one(2 * kBlockFrames, 1);
  std::vector<float> block(2 * kBlockFrames);
  std::int64_t now = 1'000'000;
  std::vector<int> per_step;  // blocks sent in each 10 ms step
  std::vector<float> sent;    // their first values
  for (int k = 0; k < 60; ++k) {
    now += kBlockFrames;
    if (k >= 30) w.push(*a, now, one.data(), kBlockFrames);
    int n = 0;
    mix_due(clock, mixer, now, block, [&](std::int64_t) {
      ++n;
      sent.push_back(block[0]);
    });
    per_step.push_back(n);
  }
  EXPECT_LE(*std::max_element(per_step.begin(), per_step.end()), 2) << "a burst";
  // The stream's blocks follow its first one without a gap, each whole.
  const auto first = std::find(sent.begin(), sent.end(), 1.0f);
  ASSERT_NE(first, sent.end());
  EXPECT_EQ(std::count(first, sent.end(), 1.0f), sent.end() - first);
  EXPECT_GE(sent.end() - first, 27);

  // A stall of this process with sound in the ring: all of it goes out, late but whole.
  MixClock stalled;
  Mixer m2;
  Ring* b = m2.claim();
  Writer wb;
  now = 5'000'000;
  std::vector<float> out;
  for (int k = 0; k < 40; ++k) {
    now += kBlockFrames;
    wb.push(*b, now, one.data(), kBlockFrames);
    if (k >= 10 && k < 18) continue;  // the clock's thread did not run for 80 ms
    mix_due(stalled, m2, now, block, [&](std::int64_t) { out.push_back(block[0]); });
  }
  // The delay's two blocks before the stream began, then every one of its 38 blocks.
  EXPECT_EQ(out, [] {
    std::vector<float> want(40, 1.0f);
    want[0] = want[1] = 0.0f;
    return want;
  }());
}

TEST(Mixer, SlotsAreFreedByTheClockAndComeBackEmpty) {
  Mixer mixer;
  std::vector<Ring*> rings;
  for (std::size_t i = 0; i < Mixer::kSlots; ++i) rings.push_back(mixer.claim());
  EXPECT_EQ(mixer.claim(), nullptr);
  Writer w;
  w.push(*rings[3], 10000, std::vector<float>(2 * 480, 1.0f).data(), 480);
  mixer.retire(rings[3]);
  EXPECT_EQ(mixer.claim(), nullptr);  // still in use until the clock lets go
  std::vector<float> out(2 * 480);
  mixer.mix(9520, out);
  EXPECT_EQ(out[0], 0.0f);  // a retired ring is not mixed
  Ring* again = mixer.claim();
  ASSERT_EQ(again, rings[3]);
  EXPECT_EQ(mixer.mix(9520, out), 0u);
  EXPECT_EQ(mixer.in_use(), Mixer::kSlots);
}

// The three threads of a capture: the server's thread writing every live
// ring, a control thread adding and removing streams under the server's lock,
// and the clock mixing without any lock.
TEST(MixerThreads, StreamsComeAndGoWhileTheClockMixes) {
  Mixer mixer;
  std::mutex server_lock;
  struct Live {
    Ring* ring;
    Writer writer;
  };
  std::vector<Live> live;  // guarded by server_lock
  std::atomic<bool> done = false;
  std::atomic<std::int64_t> clock_now = 100000;
  const std::vector<float> ones(2 * 256, 1.0f);

  std::thread server([&] {
    while (!done.load()) {
      const std::int64_t now = clock_now.fetch_add(256) + 256;
      std::lock_guard lock(server_lock);
      for (Live& l : live) l.writer.push(*l.ring, now, ones.data(), 256);
    }
  });
  std::atomic<int> mixed = 0;
  std::thread control([&] {
    for (int round = 0; round < 400; ++round) {
      // Let the clock mix between changes, so that they meet every state.
      while (mixed.load() < round) std::this_thread::yield();
      std::lock_guard lock(server_lock);
      if (round % 3 != 2) {
        if (Ring* r = mixer.claim()) live.push_back({r, Writer{}});
      } else if (!live.empty()) {
        mixer.retire(live.front().ring);
        live.erase(live.begin());
      }
    }
  });
  std::atomic<bool> sane = true;
  std::thread clock([&] {
    MixClock mc;
    std::vector<float> block(2 * kBlockFrames);
    while (!done.load()) {
      if (auto from = mc.due(clock_now.load(), mixer.newest())) {
        mixer.mix(*from, block);
        ++mixed;
        for (float v : block) {
          if (v < 0 || v > static_cast<float>(Mixer::kSlots) || v != std::floor(v)) sane = false;
        }
      } else {
        std::this_thread::yield();
      }
    }
  });
  control.join();
  done = true;
  server.join();
  clock.join();
  EXPECT_TRUE(sane.load());
  EXPECT_LE(mixer.in_use(), Mixer::kSlots);
}

}  // namespace
