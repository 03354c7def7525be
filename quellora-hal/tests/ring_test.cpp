#include "ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace quellora_hal::ring {
namespace {

// Frame f of a signal that names its position: left f + 1, right -(f + 1).
std::vector<float> signal(std::int64_t first, std::int64_t frames) {
  std::vector<float> samples;
  for (std::int64_t f = first; f < first + frames; ++f) {
    samples.push_back(static_cast<float>(f + 1));
    samples.push_back(-static_cast<float>(f + 1));
  }
  return samples;
}

std::vector<float> read(const Ring& ring, double position, std::int64_t frames) {
  std::vector<float> out(static_cast<std::size_t>(2 * frames), 123.0f);
  ring.read(out.data(), out.size(), position);
  return out;
}

bool silent(const std::vector<float>& samples) {
  for (float s : samples) {
    if (s != 0.0f) return false;
  }
  return true;
}

class HalRing : public ::testing::Test {
 protected:
  void write(std::int64_t position, std::int64_t frames) {
    const auto samples = signal(position, frames);
    ring->write(samples.data(), samples.size(), static_cast<double>(position));
  }
  std::unique_ptr<Ring> ring = std::make_unique<Ring>();
};

TEST_F(HalRing, ReadsBackWhatWasWrittenAtTheSamePositions) {
  write(0, 512);
  EXPECT_EQ(read(*ring, 0, 512), signal(0, 512));
  EXPECT_EQ(read(*ring, 0, 512), signal(0, 512)) << "reading changes nothing";
  EXPECT_TRUE(silent(read(*ring, 512, 512))) << "not yet written";
  EXPECT_EQ(read(*ring, 256, 512), [] {
    auto expected = signal(256, 256);
    expected.resize(1024, 0.0f);
    return expected;
  }()) << "the written part, then silence";
}

TEST_F(HalRing, AJumpStartsANewWindow) {
  write(0, 512);
  write(1000, 512);
  EXPECT_EQ(ring->start(), 1000);
  EXPECT_EQ(ring->end(), 1512);
  EXPECT_TRUE(silent(read(*ring, 0, 512)));
  EXPECT_EQ(read(*ring, 1000, 512), signal(1000, 512));
}

TEST_F(HalRing, KeepsTheLastCapacityFrames) {
  for (std::int64_t at = 0; at < 20000; at += 500) write(at, 500);
  EXPECT_EQ(ring->start(), 3616);
  EXPECT_EQ(ring->end(), 20000);
  EXPECT_TRUE(silent(read(*ring, 3615, 1)));
  EXPECT_EQ(read(*ring, 3616, 1), signal(3616, 1));
  EXPECT_EQ(read(*ring, 19999, 1), signal(19999, 1));

  // One write longer than the ring keeps only its own last frames.
  write(100000, 20000);
  EXPECT_EQ(ring->start(), 120000 - Ring::capacity);
  EXPECT_EQ(read(*ring, 120000 - Ring::capacity, 4), signal(120000 - Ring::capacity, 4));
}

TEST_F(HalRing, NegativePositionsUseTheNonNegativeRemainder) {
  write(-300, 256);
  EXPECT_EQ(read(*ring, -300, 256), signal(-300, 256));
  // Fill the window to capacity; position 16084 then reuses the ring frame of -300
  // (16084 = -300 modulo 16384), and only that one.
  write(-44, Ring::capacity - 256);
  EXPECT_EQ(ring->start(), -300);
  write(16084, 1);
  EXPECT_EQ(ring->start(), -299);
  EXPECT_EQ(read(*ring, -299, 300), signal(-299, 300));
  EXPECT_EQ(read(*ring, 16084, 1), signal(16084, 1));
}

TEST_F(HalRing, PositionsTruncateTowardZeroAndCountsRoundDownToFrames) {
  const auto one = signal(511, 1);
  ring->write(one.data(), 2, 511.9);
  EXPECT_EQ(ring->start(), 511);
  EXPECT_EQ(read(*ring, 511, 1), one);

  const auto two = signal(0, 2);
  ring->write(two.data(), 3, -0.5);  // three samples: one frame, at position 0
  EXPECT_EQ(ring->start(), 0);
  EXPECT_EQ(ring->end(), 1);

  std::vector<float> out = {9, 9, 9};
  ring->read(out.data(), 3, 0);
  EXPECT_EQ(out, (std::vector<float>{1, -1, 9})) << "the odd sample is left alone";
}

TEST_F(HalRing, ClearForgetsTheWindow) {
  write(0, 512);
  ring->clear();
  EXPECT_TRUE(silent(read(*ring, 0, 512)));
  write(0, 16);
  EXPECT_EQ(ring->start(), 0);
  EXPECT_EQ(ring->end(), 16);
}

// A clear from another thread while the IO thread writes: nothing written before the
// clear is heard again, however the two interleave.
TEST_F(HalRing, AClearDuringAWriteIsNeverLost) {
  std::atomic<std::int64_t> written{0};
  std::atomic<bool> done{false};
  std::thread io([&] {
    const std::vector<float> block(2 * 256, 1.0f);
    for (std::int64_t at = 0; !done.load(); at += 256) {
      ring->write(block.data(), block.size(), static_cast<double>(at));
      written.store(at + 256);
    }
  });
  for (int round = 0; round < 3000; ++round) {
    ring->clear();
    // A write may have been running; wait until the one after it has ended too.
    const std::int64_t before = written.load();
    while (written.load() < before + 2 * 256) std::this_thread::yield();
    ASSERT_GE(ring->start(), before) << "round " << round;
  }
  done = true;
  io.join();
}

TEST(HalFramePosition, StaysDefinedForAnyTime) {
  EXPECT_EQ(frame_position(1e12 + 0.75), 1'000'000'000'000);
  EXPECT_EQ(frame_position(-7.9), -7);
  EXPECT_EQ(frame_position(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(frame_position(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(frame_position(-1e300), 0);
}

}  // namespace
}  // namespace quellora_hal::ring
