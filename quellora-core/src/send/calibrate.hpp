#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quellora_protocol/records.hpp"

// Latency calibration: the recorder that send pipelines feed, the analysis of
// flashes against clicks, and opening the calibration page in a named app.
namespace quellora::calibrate {

using Samples = std::vector<std::pair<std::int64_t, float>>;  // (time µs, brightness)
using Clicks = std::vector<std::int64_t>;                     // onset times µs

class Recorder {
 public:
  // One captured frame of the armed route.
  void video(std::uint16_t route, std::int64_t time_us, float brightness);
  // Click onsets in interleaved samples of the armed route.
  void audio(std::uint16_t route, std::int64_t time_us, std::span<const float> samples,
             std::uint32_t channels);
  // Disarms and takes both lists.
  std::pair<Samples, Clicks> end();
  std::uint16_t armed() const { return armed_.load(std::memory_order_relaxed); }
  void arm(std::uint16_t route);

 private:
  std::mutex samples_mutex_;
  Samples samples_;
  std::mutex clicks_mutex_;
  Clicks clicks_;
  std::atomic<std::uint16_t> armed_{0};
};

struct Analysis {
  double offset_ms = 0;
  std::uint32_t pairs = 0;
  double spread_ms = 0;
};

std::expected<Analysis, std::string> analyze(const Samples& samples, const Clicks& clicks);

class Calibration {
 public:
  using Sleep = std::function<void(std::chrono::seconds)>;
  explicit Calibration(Sleep sleep = {});

  // Arms the recorder for `route` and analyses on a thread of its own after
  // clamp(seconds, 3, 30) seconds; refused while a run records.
  static std::expected<void, std::string> start(const std::shared_ptr<Calibration>& self,
                                                std::string tag, std::uint16_t route,
                                                std::uint32_t seconds);
  quellora_protocol::CalibrationState state() const;
  const std::shared_ptr<Recorder>& recorder() const { return recorder_; }

 private:
  void finish(std::uint32_t seconds);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  mutable std::mutex mutex_;
  quellora_protocol::CalibrationState state_;
  Sleep sleep_;
};

// Starts a program with an argument vector, detached; the error text when
// none of the candidates could be started.
using Spawn = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// What `open` starts for a name: candidate programs (tried in order) and the
// address they get; the error text for a name it does not know.
struct OpenPlan {
  std::vector<std::string> programs;
  std::string target;
};
std::expected<OpenPlan, std::string> open_plan(std::string_view name, std::uint16_t control_port);

// Opens the calibration page (browsers) or clip (players) in the named app.
std::expected<void, std::string> open(std::string_view name, const Spawn& spawn = spawn_detached);

}  // namespace quellora::calibrate
