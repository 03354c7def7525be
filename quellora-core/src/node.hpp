#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "calibrate.hpp"
#include "fps.hpp"
#include "peers.hpp"
#include "quellora_discovery/discovery.hpp"
#include "quellora_protocol/records.hpp"
#include "recv_shared.hpp"
#include "remote.hpp"

namespace quellora::serve {

using Clock = std::chrono::steady_clock;

// The one shared node record: every long-lived part, built once by `serve`
// and kept until the process ends. Each part has its own lock.
struct Node {
  explicit Node(remote::Remote phone) : remote(std::move(phone)) {}

  std::mutex info_mutex;
  quellora_protocol::NodeInfo info;  // only audio_buffer_ms changes after start-up

  // The display name as the pairing state holds it (used in refusal texts).
  std::string name;

  std::atomic<std::uint64_t> next_conn{1};
  std::mutex heard_mutex;
  std::map<std::uint64_t, Clock::time_point> heard;  // open WebSocket connections

  std::atomic<std::uint32_t> next_route{1};

  std::shared_ptr<recv::ReceiveShared> receive;
  std::unique_ptr<quellora_discovery::Discovery> discovery;  // absent when it failed to start
  std::unique_ptr<peers::ManualPeers> manual;
  std::shared_ptr<fps::FpsTest> fps;
  remote::Remote remote;
  std::shared_ptr<calibrate::Calibration> calibration;

  // Open control connections (WebSocket and HTTP), for the connection limit.
  std::atomic<int> connections{0};

  quellora_protocol::NodeInfo info_copy() {
    std::lock_guard lock(info_mutex);
    return info;
  }
};

}  // namespace quellora::serve
