#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/records.hpp"

// Address-added peers: computers that multicast does not reach, typed by
// address, probed for a core node, kept in manual_peers.json and merged with
// the discovered peers.
namespace quellora::peers {

// One address-added peer, also the record of manual_peers.json.
struct Saved {
  std::string id;    // the id the probed core reported
  std::string name;  // its name then
  std::string os;    // its os word then
  std::string host;  // as typed, before the last colon
  std::uint16_t port = 47800;
  bool operator==(const Saved&) const = default;
};
constexpr auto json_spec(std::type_identity<Saved>) {
  using quellora_protocol::field;
  return quellora_protocol::record<Saved>("Saved", field("id", &Saved::id),
                                          field("name", &Saved::name), field("os", &Saved::os),
                                          field("host", &Saved::host), field("port", &Saved::port));
}

struct Address {
  std::string host;
  std::uint16_t port = 47800;
  bool operator==(const Address&) const = default;
};

// Trims ASCII white space and splits at the last colon; the port is decimal
// 0-65535, optionally led by "+", else 47800 when there is no colon.
std::expected<Address, std::string> parse_address(std::string_view typed);

struct ProbeTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds read{3000};
};

// Asks host:port for a core node: resolves it, connects (each address in turn,
// IPv4 first), performs the WebSocket handshake and waits for the `info` that a
// core sends first, reading at most 5 messages. Sends no request.
std::expected<quellora_protocol::NodeInfo, std::string> probe(const std::string& host,
                                                              std::uint16_t port,
                                                              const ProbeTimeouts& timeouts = {});

// The merged list: the discovered peers in their order (a stored one marked
// manual, its typed host added once), then the stored peers not discovered.
std::vector<quellora_protocol::Peer> merge(const std::vector<Saved>& saved,
                                           std::vector<quellora_protocol::Peer> discovered);

class ManualPeers {
 public:
  // Reads manual_peers.json of the configuration directory; a missing file
  // gives an empty list, one that does not read or is invalid too, after it is
  // moved aside to manual_peers.json.bad (one line on standard error).
  static std::unique_ptr<ManualPeers> load(const std::filesystem::path& config_dir);

  // Probes the typed address (no lock held) and stores what answered.
  std::expected<void, std::string> add(std::string_view address, std::string_view own_id);
  std::expected<void, std::string> remove(std::string_view id);
  std::vector<quellora_protocol::Peer> merge(
      const std::vector<quellora_protocol::Peer>& discovered) const;

  std::vector<Saved> list() const;
  const std::filesystem::path& path() const { return path_; }
  void set_probe_timeouts(const ProbeTimeouts& t) { timeouts_ = t; }  // tests shorten them

 private:
  explicit ManualPeers(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> save();  // list lock held

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<Saved> list_;
  ProbeTimeouts timeouts_;
};

}  // namespace quellora::peers
