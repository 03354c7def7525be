#pragma once
// The device clock's arithmetic: the host ticks per frame at 48 kHz and the zero time
// stamps, one every ZERO_TIME_STAMP_PERIOD frames after the anchor.

#include <cstdint>

namespace quellora_hal::driver {

inline constexpr std::uint32_t ZERO_TIME_STAMP_PERIOD = 16384;
inline constexpr double SAMPLE_RATE = 48000.0;

// Host clock ticks per frame for a timebase (ns = ticks * numer / denom).
double ticks_per_frame(std::uint32_t numer, std::uint32_t denom);

struct ZeroTimeStamp {
  double sample_time;
  std::uint64_t host_time;
  std::uint64_t period_count;  // to store back
};

// The zero time stamp at host time `now` for a clock anchored at `anchor` that has
// counted `period_count` periods: when the next period has begun the count moves on,
// by one period per call at most.
ZeroTimeStamp zero_time_stamp(std::uint64_t anchor, std::uint64_t period_count, std::uint64_t now,
                              double ticks_per_frame);

}  // namespace quellora_hal::driver
