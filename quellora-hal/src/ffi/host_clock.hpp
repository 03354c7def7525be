#pragma once
// The host clock as the plug-in interface expects it: ticks of a monotonic clock and
// the timebase that turns ticks into nanoseconds (ns = ticks * numer / denom). On
// Linux our platform library serves CLOCK_MONOTONIC in nanoseconds (timebase 1/1).

#include <cstdint>

#include "ffi/cf.hpp"

struct mach_timebase_info {
  std::uint32_t numer;
  std::uint32_t denom;
};
using mach_timebase_info_t = mach_timebase_info*;
using kern_return_t = int;

QUELLORA_PLATFORM_API std::uint64_t mach_absolute_time();
QUELLORA_PLATFORM_API kern_return_t mach_timebase_info(mach_timebase_info_t info);
