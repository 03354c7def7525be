#include "quellora_output/jitter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// Counting replacement of the global allocator, to show the audio path never allocates.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quellora_output::audio::high_for;
using quellora_output::audio::Jitter;

// Stereo frames numbered from `first`: left = k, right = -k, so order and channel are visible.
std::vector<float> ramp(int first, int frames) {
  std::vector<float> v;
  for (int k = first; k < first + frames; ++k) {
    v.push_back(static_cast<float>(k));
    v.push_back(static_cast<float>(-k));
  }
  return v;
}

TEST(Jitter, HighWaterMarkFollowsTarget) {
  EXPECT_EQ(high_for(120), 17280u);
  EXPECT_EQ(high_for(20), 5760u);
  EXPECT_EQ(high_for(81), 121u * 96);
  Jitter j(120);
  EXPECT_EQ(j.target(), 11520u);
  EXPECT_EQ(j.high(), 17280u);
}

TEST(Jitter, PrebuffersSilenceUntilTargetThenPlaysInOrder) {
  Jitter j(120);
  std::vector<float> out(960, 1.0f);
  j.push(ramp(0, 5759));  // one frame short of 11,520 samples
  j.fill(out);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(j.started());
  EXPECT_EQ(j.count(), 11518u);
  j.push(ramp(5759, 1));
  j.fill(out);
  EXPECT_TRUE(j.started());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(out[3], -1.0f);
  EXPECT_EQ(j.count(), 11520u - 960);
}

TEST(Jitter, BurstOverHighWaterMarkKeepsNewestTarget) {
  Jitter j(120);
  j.push(ramp(0, 8500));  // 17,000 samples
  EXPECT_EQ(j.stats().overflows, 0u);
  j.push(ramp(8500, 480));  // 17,960 > 17,280
  EXPECT_EQ(j.count(), 11520u);
  EXPECT_EQ(j.stats().overflows, 1u);
  std::vector<float> out(2);
  j.fill(out);
  EXPECT_EQ(out[0], static_cast<float>(8980 - 5760));  // the oldest kept frame
  EXPECT_EQ(out[1], -out[0]);
}

TEST(Jitter, HugeChunkIsTrimmedWithoutOverfillingTheRing) {
  Jitter j(20);
  j.push(ramp(0, 100));
  j.push(ramp(100, 200000));  // far more than the ring holds
  EXPECT_EQ(j.count(), 1920u);
  std::vector<float> out(2);
  j.fill(out);
  EXPECT_EQ(out[0], static_cast<float>(200100 - 960));
}

TEST(Jitter, RunningDryMidCallbackIsOneUnderrunThenPrebuffersAgain) {
  Jitter j(20);
  j.push(ramp(1, 960));  // exactly target: 1,920 samples
  std::vector<float> out(1920 + 400, 7.0f);
  j.fill(out);
  EXPECT_EQ(out[1918], 960.0f);
  for (std::size_t i = 1920; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(j.stats().underruns, 1u);
  EXPECT_FALSE(j.started());
  j.push(ramp(1, 100));
  j.fill(out);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(j.stats().underruns, 1u);
}

TEST(Jitter, RepeatNeverFillsTheSilenceOfAnUnderrun) {
  Jitter j(20);
  j.push(ramp(1, 960));
  std::vector<float> first(4);
  j.fill(first);            // starts playing
  j.set_level_for_test(0);  // far below target: the next callback repeats frames
  std::vector<float> out(4000, 7.0f);
  j.fill(out);
  EXPECT_EQ(j.drift(), 1);
  EXPECT_EQ(j.stats().underruns, 1u);
  std::size_t last_sound = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] != 0.0f) last_sound = i;
  // The buffer lasts about 960 slots plus the few repeats; every later correction slot is silent.
  EXPECT_LT(last_sound, 1940u);
}

// Plays `callbacks` callbacks of 200 frames, topping the buffer up by what a callback takes;
// returns the numbers of the frames that were skipped.
std::vector<int> play(Jitter& j, int& next, int& expect, int callbacks) {
  std::vector<int> skipped;
  std::vector<float> out(400);
  for (int c = 0; c < callbacks; ++c) {
    j.fill(out);
    for (std::size_t i = 0; i < out.size(); i += 2) {
      int k = static_cast<int>(out[i]);
      EXPECT_EQ(out[i + 1], -out[i]);
      if (expect >= 0 && k != expect) skipped.push_back(expect);
      expect = k + 1;
    }
    j.push(ramp(next, 200));
    next += 200;
  }
  return skipped;
}

TEST(Jitter, DriftSkipsOneFrameInTwoHundredUntilNearTarget) {
  Jitter j(120);
  int next = 0, expect = -1;
  j.push(ramp(next, 5760));
  next += 5760;
  std::vector<float> first(2);
  j.fill(first);                // playing
  j.push(ramp(next, 1 + 500));  // then 1,000 samples over target
  next += 501;
  expect = 1;
  auto skipped = play(j, next, expect, 1000);
  ASSERT_GT(skipped.size(), 10u);
  for (std::size_t i = 1; i < skipped.size(); ++i)
    EXPECT_EQ(skipped[i] - skipped[i - 1], 201);  // 200 frames played, 1 skipped
  EXPECT_LT(std::abs(j.level() - static_cast<float>(j.target())), 192.0f);
  EXPECT_EQ(j.drift(), 0);
  EXPECT_TRUE(play(j, next, expect, 100).empty());
}

TEST(Jitter, PlaybackBeginsAtTheTarget) {
  // The device first asks once 1,000 samples more than the target came: the oldest of them
  // go, so that nothing is played off slowly (a little fast, for seconds) and the newest
  // frames play the target behind.
  Jitter j(120);
  j.push(ramp(0, 5760 + 500));
  std::vector<float> out(2);
  j.fill(out);
  EXPECT_EQ(out[0], 500.0f);
  EXPECT_EQ(out[1], -500.0f);
  EXPECT_EQ(j.count(), 11518u);
  EXPECT_EQ(j.drift(), 0);
  int next = 6260, expect = 501;
  EXPECT_TRUE(play(j, next, expect, 1000).empty());
}

TEST(Jitter, ModerateExcessWithoutPendingCorrectionIsLeftAlone) {
  Jitter j(120);
  int next = 100000, expect = -1;
  j.push(ramp(next, 5760 + 250));  // 500 samples over target
  next += 6010;
  EXPECT_TRUE(play(j, next, expect, 500).empty());
  EXPECT_EQ(j.drift(), 0);
}

TEST(Jitter, ImmediateRetargetPadsOrTrimsGradualOnlyMovesTarget) {
  Jitter j(120);
  j.push(ramp(1, 5760));
  std::vector<float> out(2);
  j.fill(out);  // playing, 11,518 left
  j.retarget(0, 150);
  EXPECT_EQ(j.count(), 14400u);
  EXPECT_EQ(j.high(), high_for(150));
  j.fill(out);
  EXPECT_EQ(out[0], 0.0f);  // the padding plays first

  Jitter g(120);
  g.push(ramp(1, 5760));
  g.fill(out);
  g.retarget(1, 150);
  EXPECT_EQ(g.count(), 11518u);
  EXPECT_EQ(g.target(), 14400u);
  EXPECT_EQ(g.high(), high_for(150));

  Jitter s(120);
  s.push(ramp(1, 5760));
  s.fill(out);
  s.retarget(0, 50);
  EXPECT_EQ(s.count(), 4800u);
  EXPECT_EQ(s.level(), 4800.0f);
  s.fill(out);
  EXPECT_EQ(out[0], static_cast<float>(5761 - 2400));  // the oldest were dropped
}

TEST(Jitter, RetargetWhilePrebufferingChangesTargetOnly) {
  Jitter j(120);
  j.push(ramp(0, 100));
  j.retarget(0, 200);
  EXPECT_EQ(j.count(), 200u);
  EXPECT_EQ(j.target(), 19200u);
}

TEST(Jitter, OddCountsNeverSwapChannels) {
  Jitter j(20);
  std::vector<float> odd = ramp(1, 960);
  odd.push_back(99.0f);  // a stray value
  j.push(odd);
  EXPECT_EQ(j.count(), 1920u);
  std::vector<float> out(7, 5.0f);
  j.fill(out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[5], -3.0f);
  EXPECT_EQ(out[6], 0.0f);  // lone slot: silence, nothing consumed
  std::vector<float> next(2);
  j.fill(next);
  EXPECT_EQ(next[0], 4.0f);
  EXPECT_EQ(next[1], -4.0f);
}

TEST(Jitter, GrowingStorageKeepsOrder) {
  Jitter j(120);
  j.push(ramp(1, 5760));
  std::vector<float> out(200);
  j.fill(out);
  j.push(ramp(5761, 100));
  ASSERT_GT(Jitter::storage_for(1000), j.capacity());
  auto old = j.adopt(std::vector<float>(Jitter::storage_for(1000)));
  EXPECT_EQ(old.size(), 48000u);
  EXPECT_EQ(j.capacity(), 144000u);
  std::vector<float> more(400);
  j.fill(more);
  EXPECT_EQ(more[0], 101.0f);
  EXPECT_EQ(more[398], 300.0f);
  j.retarget(0, 1000);
  EXPECT_EQ(j.count(), 96000u);
}

TEST(Jitter, PushFillAndStatsDoNotAllocate) {
  Jitter j(120);
  std::vector<float> chunk = ramp(0, 480);
  std::vector<float> out(1024);
  long before = allocations.load();
  for (int i = 0; i < 200; ++i) {
    j.push(chunk);
    j.fill(out);
    (void)j.stats();
  }
  j.retarget(0, 200);
  j.retarget(1, 60);
  EXPECT_EQ(allocations.load(), before);
}

TEST(Jitter, StatsReportBufferedMilliseconds) {
  Jitter j(120);
  j.push(ramp(0, 4800));
  EXPECT_FLOAT_EQ(j.stats().buffered_ms, 100.0f);
}

}  // namespace
