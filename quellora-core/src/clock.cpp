/*
 * Supplies the program's real time source: one shared object backed by the standard clocks, plus a
 * helper that measures spans in whole seconds.
 */
#include "clock.hpp"

#include <thread>

namespace quellora {

namespace {
class Steady final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_us() override {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return us < 0 ? 0 : us;
  }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  // Built on the first call, then shared by later callers.
  static auto clock = std::make_shared<Steady>();
  return clock;
}

long long whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  // The cast drops the fraction: 1999 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace quellora
