/*
 * Folds seconds and nanoseconds into one 64-bit tick count: 2 s and 5 ns give 2,000,000,005. Ticks
 * therefore need no scaling.
 */
#include "ffi/host_clock.hpp"

#include <time.h>

std::uint64_t mach_absolute_time() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return 4;  // an invalid argument, as the platform answers it
  info->numer = 1;
  info->denom = 1;
  return 0;
}
