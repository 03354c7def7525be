#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quellora_discovery/dns.hpp"

// Shared pieces of the multicast DNS responder and browser: the clock, the
// interfaces served and the datagrams going out.
namespace quellora_discovery::mdns {

using Clock = std::chrono::steady_clock;
using Rng = std::mt19937;

inline constexpr std::uint16_t kPort = 5353;

struct Interface {
  int index = 0;
  std::string name;
  std::vector<dns::Ipv4> addrs;  // ascending

  bool operator==(const Interface&) const = default;
};

struct Endpoint {
  dns::Ipv4 addr{};
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// One message to send on one interface; without a destination it goes to the
// multicast group 224.0.0.251:5353.
struct Outgoing {
  int interface = 0;
  std::optional<Endpoint> to;
  dns::Message message;
};

inline Clock::duration millis(std::int64_t ms) { return std::chrono::milliseconds(ms); }

inline std::int64_t uniform(Rng& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

inline Clock::duration jitter(Rng& rng, std::int64_t lo_ms, std::int64_t hi_ms) {
  return millis(uniform(rng, lo_ms, hi_ms));
}

}  // namespace quellora_discovery::mdns
