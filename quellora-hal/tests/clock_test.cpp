#include "driver/clock.hpp"

#include <gtest/gtest.h>

namespace quellora_hal::driver {
namespace {

TEST(HalTicksPerFrame, FromTheTimebase) {
  EXPECT_DOUBLE_EQ(ticks_per_frame(1'000'000, 48), 1.0);
  EXPECT_DOUBLE_EQ(ticks_per_frame(125, 3), 500.0);  // a 24 MHz clock
  EXPECT_DOUBLE_EQ(ticks_per_frame(1, 1), 1e9 / 48000.0);
  EXPECT_DOUBLE_EQ(ticks_per_frame(0, 1), 1e9 / 48000.0) << "a numerator of 0 counts as 1";
}

// One clock, anchored at 1000 with one tick per frame, asked at growing host times.
TEST(HalZeroTimeStamp, AdvancesOnePeriodPerCallAtMost) {
  struct Call {
    std::uint64_t now;
    double sample_time;
    std::uint64_t host_time;
  };
  const Call calls[] = {
      {1000, 0, 1000},       {17384, 16384, 17384}, {17385, 16384, 17384},
      {60000, 32768, 33768},  // past a + 3 periods (50152), yet one step only
      {60000, 49152, 50152}, {60000, 49152, 50152},
  };
  std::uint64_t periods = 0;
  for (const auto& call : calls) {
    const auto stamp = zero_time_stamp(1000, periods, call.now, 1.0);
    EXPECT_EQ(stamp.sample_time, call.sample_time) << "at " << call.now;
    EXPECT_EQ(stamp.host_time, call.host_time) << "at " << call.now;
    periods = stamp.period_count;
  }
}

TEST(HalZeroTimeStamp, TruncatesTheHostOffset) {
  const double tpf = ticks_per_frame(1, 1);  // 20833.33 ns per frame
  const auto stamp = zero_time_stamp(5, 0, 5 + 341'333'334, tpf);
  EXPECT_EQ(stamp.sample_time, 16384.0);
  EXPECT_EQ(stamp.host_time, 5u + 341'333'333u);  // 16384 * 20833.33 = 341333333.33
}

}  // namespace
}  // namespace quellora_hal::driver
