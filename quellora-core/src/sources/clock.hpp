#pragma once

#include <chrono>
#include <memory>

// The monotonic clock of the source manager and its control clients, behind
// an interface so that tests can run the state machines on their own time.
namespace quellora::sources {

using Instant = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep(milliseconds d) = 0;
};

// The real steady clock and real sleeps.
std::shared_ptr<Clock> steady_clock();

// Whole seconds between two instants (negative spans count as 0).
long long whole_seconds(Instant from, Instant to);

}  // namespace quellora::sources
