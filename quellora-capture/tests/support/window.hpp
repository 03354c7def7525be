#pragma once

// The capture tests' own window program (tests/test_window.cpp), started under the test's
// display: it prints its window id, then paints until stopped.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quellora_test/process.hpp"

namespace quellora_test {

struct TestWindow {
  Child child;
  std::uint32_t id = 0;  // 0: it did not start
};

// `test_window ARGS...` (TITLE WIDTH HEIGHT [plain | pattern [FPS [X Y]]]).
inline TestWindow open_test_window(std::vector<std::string> args,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  args.insert(args.begin(), QUELLORA_TEST_WINDOW);
  TestWindow w{Child(std::move(args)), 0};
  const std::string line = w.child.line(limit).value_or("");
  if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
    w.id = static_cast<std::uint32_t>(std::stoul(line));
  return w;
}

}  // namespace quellora_test
