#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "clock.hpp"
#include "config/peers.hpp"
#include "config/remote.hpp"
#include "control/limits.hpp"
#include "obs/obs.hpp"
#include "pairing/pairing.hpp"
#include "quellora_discovery/discovery.hpp"
#include "quellora_protocol/records.hpp"
#include "recv/shared.hpp"
#include "send/calibrate.hpp"
#include "send/fps.hpp"
#include "send/routes.hpp"
#include "sources/manager.hpp"

namespace quellora::serve {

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
  std::map<std::uint64_t, Instant> heard;  // open WebSocket connections

  // The send routes with their id counter, and what starting one reaches.
  Routes routes;
  SendParts send_parts;
  // The stream key of a logged-in peer; none until the pairing state exists.
  StreamKeyFn stream_key;

  std::shared_ptr<sources::Manager> sources;
  // The state the receive loop shares with the control side.
  std::shared_ptr<recv::ReceiveShared> receive_shared;
  std::shared_ptr<pair::Pairing> pairing;
  std::shared_ptr<quellora_discovery::Discovery> discovery;  // absent when it failed to start
  std::shared_ptr<peers::ManualPeers> manual;
  std::shared_ptr<fps::FpsTest> fps;
  remote::Remote remote;
  std::shared_ptr<calibrate::Calibration> calibration;
  std::shared_ptr<obs::Obs> obs;  // the OBS bridge

  // Open control connections (WebSocket and HTTP), for the connection limits.
  std::shared_ptr<ConnectionLimits> limits = std::make_shared<ConnectionLimits>();

  quellora_protocol::NodeInfo info_copy() {
    std::lock_guard lock(info_mutex);
    return info;
  }
};

}  // namespace quellora::serve
