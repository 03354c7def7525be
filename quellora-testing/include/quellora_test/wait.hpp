#pragma once

// Waiting in tests: on a condition, polled until a deadline, never a fixed sleep.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace quellora_test {

// A point in time some milliseconds ahead, and what is left until it.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + limit) {}
  std::chrono::steady_clock::time_point at() const { return end_; }
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  // What is left, never below zero.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        end_ - std::chrono::steady_clock::now()));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Polls `done` every `every` until it holds or `limit` passes; looks once more at the end.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const Deadline deadline(limit);
  while (!deadline.passed()) {
    if (done()) return true;
    std::this_thread::sleep_for(std::min(every, deadline.left()));
  }
  return done();
}

}  // namespace quellora_test
