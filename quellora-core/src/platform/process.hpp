#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Runs a system tool by argument vector (never through a shell).
namespace quellora::process {

struct Output {
  int status = -1;  // exit code; -1 when it did not start or did not end in time
  std::string out;
};

// Runs argv[0] (searched on PATH) with no standard input, collects standard
// output and waits at most `timeout`, killing the tool after that.
Output run(const std::vector<std::string>& argv,
           std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quellora::process
