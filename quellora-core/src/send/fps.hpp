#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quellora_protocol/records.hpp"

// The frame-rate-test state: the measurement runs on the Windows sender only,
// so here a start resets, removes the old result file and says so.
namespace quellora::fps {

class FpsTest {
 public:
  // `dir` holds fps-test.csv (the configuration directory).
  explicit FpsTest(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<void, std::string> start(const std::string& process);
  std::expected<void, std::string> mark(std::optional<std::string> label);
  quellora_protocol::FpsTestState state() const;

 private:
  std::filesystem::path dir_;
  mutable std::mutex state_mutex_;
  quellora_protocol::FpsTestState state_;
  std::mutex marks_mutex_;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> marks_;
};

}  // namespace quellora::fps
