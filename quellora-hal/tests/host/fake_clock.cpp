/*
 * Defines the platform's two clock functions over atomics, so callers on any thread see the time
 * and timebase a test has set. Time stands still until set_now moves it, which makes results that
 * depend on it repeatable.
 */
#include "host/fake_clock.hpp"

#include <atomic>

#include "driver/clock.hpp"
#include "ffi/host_clock.hpp"

namespace {
std::atomic<std::uint64_t> ticks{0};
std::atomic<std::uint32_t> numer{1'000'000};
std::atomic<std::uint32_t> denom{48};
}  // namespace

namespace quellora_hal::test::fake_clock {

void set_now(std::uint64_t t) { ticks.store(t); }
std::uint64_t now() { return ticks.load(); }
void set_timebase(std::uint32_t n, std::uint32_t d) {
  numer.store(n);
  denom.store(d);
}
double ticks_per_frame() { return driver::ticks_per_frame(numer.load(), denom.load()); }

}  // namespace quellora_hal::test::fake_clock

std::uint64_t mach_absolute_time() { return ticks.load(); }

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  info->numer = numer.load();
  info->denom = denom.load();
  return 0;
}
