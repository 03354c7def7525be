#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser.hpp"

namespace quellora_discovery {

// A node as its announcement describes it (the fields of a discovered `Peer`).
struct Found {
  std::string id;
  std::string name;
  std::string os;
  std::vector<std::string> addrs;
  std::uint16_t control_port = 0;

  bool operator==(const Found&) const = default;
};

// TXT "key=value" strings as properties: keys without regard to case, the
// first of a repeated key counts, a string without "=" is a key without value.
std::map<std::string, std::string> properties(const dns::Txt& txt);

// Dotted-decimal texts, link-local (169.254.0.0/16) first, each group ascending.
std::vector<std::string> address_texts(std::vector<dns::Ipv4> addrs);

// What the discovery thread keeps: the peers by id (byte order), and which
// service name last announced which id, so that a removal finds its peer.
class PeerTable {
 public:
  explicit PeerTable(std::string own_id) : own_id_(std::move(own_id)) {}

  // What one event changed in the peer map, for a reader's copy of it.
  struct Change {
    std::optional<Found> upsert;
    std::optional<std::string> erase;  // id
  };

  Change apply(const mdns::BrowseEvent& event);
  const std::map<std::string, Found>& peers() const { return peers_; }

 private:
  std::string own_id_;
  std::map<std::string, Found> peers_;
  std::map<std::string, std::string> names_;  // lower-case full name -> id
};

}  // namespace quellora_discovery
