#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

// The node's one clock: monotonic time for its state machines and periodic
// checks, wall time for media stamps, and sleeps. Behind an interface so that
// tests run the state machines on their own time.
namespace quellora {

using Instant = std::chrono::steady_clock::time_point;  // CLOCK_MONOTONIC

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // CLOCK_REALTIME in microseconds since the epoch, 0 before it.
  virtual std::int64_t wall_us() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;

  std::int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  }
};

// The real clocks and real sleeps.
std::shared_ptr<Clock> steady_clock();

// Whole seconds between two instants (negative spans count as 0).
long long whole_seconds(Instant from, Instant to);

}  // namespace quellora
