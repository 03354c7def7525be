#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "quellora_protocol/expected.hpp"

#include "quellora_protocol/records.hpp"

namespace quellora_discovery {

// The host label of a display name: ASCII letters and digits stay, every other
// character (whatever its length in UTF-8) becomes one "-"; "" gives "quellora".
std::string sanitize(std::string_view name);

// Announces this node as "_quellora._tcp.local." and lists the other nodes
// that announce themselves there. Lives until the node ends; destroying it
// withdraws the announcement.
class Discovery {
 public:
  // Timing of the announcement; the defaults are the real ones, tests shorten them.
  struct Tuning {
    std::uint32_t ttl_long = 4500;  // PTR, TXT
    std::uint32_t ttl_short = 120;  // SRV, A
    std::chrono::milliseconds rescan{2000};
    bool goodbye = true;
  };

  // Starts the responder and the browser on every multicast interface, and the
  // discovery thread. Errors: "mDNS: {}", "mDNS daftar: {}", "mDNS cari: {}".
  static std::expected<std::unique_ptr<Discovery>, std::string> start(
      const quellora_protocol::NodeInfo& info, std::uint16_t control_port);
  static std::expected<std::unique_ptr<Discovery>, std::string> start(
      const quellora_protocol::NodeInfo& info, std::uint16_t control_port, const Tuning& tuning);

  // Every discovered peer (never this node), in ascending byte order of id.
  std::vector<quellora_protocol::Peer> peers() const;

  // Withdraws the announcement now (goodbyes sent) and stops browsing; the
  // peers found so far stay listed. For a process that ends without destructors.
  void withdraw();

  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  struct State;

 private:
  explicit Discovery(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quellora_discovery
