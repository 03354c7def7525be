#pragma once
// The test host's host clock: it replaces the platform's for the loaded plug-in, so
// tests set the time and the timebase. The plug-in reads the timebase once per loaded
// copy (when it is initialised), so set it before starting a server.

#include <cstdint>

namespace quellora_hal::test::fake_clock {

// Host ticks; 0 at start.
void set_now(std::uint64_t ticks);
std::uint64_t now();
// ns = ticks * numer / denom; 1,000,000/48 (one tick per 48 kHz frame) at start.
void set_timebase(std::uint32_t numer, std::uint32_t denom);
double ticks_per_frame();

}  // namespace quellora_hal::test::fake_clock
