/*
 * Hands out one process-wide steady clock, created on first use and shared by all callers, and
 * counts whole seconds by truncation, so 2.9 s gives 2.
 */
#include "sources/clock.hpp"

#include <thread>

namespace quellora::sources {

namespace {
class Steady final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<Steady>();
  return clock;
}

long long whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace quellora::sources
