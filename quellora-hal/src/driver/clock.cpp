/*
 * Pure arithmetic without state: the caller passes the period count in and stores the returned
 * one.
 */
#include "driver/clock.hpp"

#include <algorithm>

namespace quellora_hal::driver {

double ticks_per_frame(std::uint32_t numer, std::uint32_t denom) {
  // A timebase of 125/3 gives 24,000,000 ticks per second, so 500 per frame; max avoids a division
  // by zero.
  return static_cast<double>(denom) * 1'000'000'000.0 /
         static_cast<double>(std::max<std::uint32_t>(numer, 1)) / SAMPLE_RATE;
}

ZeroTimeStamp zero_time_stamp(std::uint64_t anchor, std::uint64_t period_count, std::uint64_t now,
                              double ticks_per_frame) {
  const double period = ticks_per_frame * ZERO_TIME_STAMP_PERIOD;
  const auto n = static_cast<double>(period_count);
  // At 500 ticks per frame a period lasts 8,192,000 ticks.
  if (static_cast<double>(anchor) + period * (n + 1) <= static_cast<double>(now)) ++period_count;
  const auto periods = static_cast<double>(period_count);
  return {periods * ZERO_TIME_STAMP_PERIOD, anchor + static_cast<std::uint64_t>(period * periods),
          period_count};
}

}  // namespace quellora_hal::driver
