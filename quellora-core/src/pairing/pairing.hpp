#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "quellora_pair/pair.hpp"
#include "quellora_pair/store.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/records.hpp"
#include "quellora_transport/crypto.hpp"
#include "sources/links.hpp"

// The node's pairing state: the paired-peer store, at most one incoming
// pairing (this node shows the PIN) and the outgoing record (the user types
// the PIN here); the responder's request handlers and the challenge login.
namespace quellora::pair {

using quellora::Clock;
using quellora_pair::Bytes;
using quellora_pair::Key;
using quellora_protocol::Event;
using quellora_protocol::PairingState;
using quellora_protocol::PairOutgoingState;

// The stream key for a `start_send` key nonce; nothing when it does not decode.
std::optional<quellora_transport::crypto::MediaKey> media_key(const Key& pair_key,
                                                              std::string_view key_nonce);
// A peer-supplied text made safe to print: control characters removed.
std::string printable(std::string_view text);

inline constexpr std::chrono::seconds kPinLifetime{120};
// Fewest seconds between two accepted pairing requests: with one try per PIN
// this keeps online guessing of a six-digit PIN to weeks, not minutes.
inline constexpr std::chrono::seconds kRequestInterval{2};

// Implements the pairing link the source manager and its clients use.
class Pairing final : public sources::PairingLink {
 public:
  // The store read from the configuration directory's paired.json; no
  // incoming, no outgoing.
  static std::shared_ptr<Pairing> load(std::string own_id, std::string own_name);
  static std::shared_ptr<Pairing> load(std::string own_id, std::string own_name,
                                       const std::filesystem::path& config_dir,
                                       std::shared_ptr<Clock> clock = steady_clock());
  Pairing(std::string own_id, std::string own_name, quellora_pair::PairStore store,
          std::shared_ptr<Clock> clock = steady_clock());

  // Responder handlers: each returns the event the control server sends as it is.
  Event on_request(const std::string& from_id, const std::string& from_name);
  Event on_step(const std::string& from_id, const std::string& msg);
  Event on_confirm(const std::string& from_id, const std::string& confirm);

  void cancel();
  std::expected<void, std::string> unpair(const std::string& peer_id);
  PairingState state() const;

  std::optional<Key> key(const std::string& peer_id) const override;
  std::expected<void, std::string> store_key(const std::string& peer_id,
                                             const std::string& peer_name, const Key& key) override;
  std::optional<PairOutgoingState> outgoing_for(const std::string& peer_id) const override;
  void set_outgoing(const std::string& peer_id, PairOutgoingState state,
                    std::optional<std::string> error) override;

  // Client side of the login: answers a remote node's challenge (hex).
  using Signed = sources::Signed;
  std::expected<Signed, std::string> sign(const std::string& peer_id,
                                          std::string_view challenge) const override;
  // Server side: `auth_ok` with this node's proof, or nothing (the server then
  // answers `auth_failed`).
  std::optional<Event> verify(const std::string& client_id, std::span<const uint8_t> challenge,
                              std::string_view nonce, std::string_view mac) const;
  // Client side: whether the server's `auth_ok` proof is the expected one.
  bool server_ok(const std::string& peer_id, std::string_view challenge, std::string_view nonce,
                 std::string_view mac) const override;

  // The stream key of a paired peer for a decoded key nonce.
  std::optional<quellora_transport::crypto::MediaKey> stream_key(
      const std::string& peer_id, std::span<const std::uint8_t> nonce) const;
  std::optional<quellora_transport::crypto::MediaKey> media_key(
      const Key& pair_key, std::string_view key_nonce) const override;
  // Starts a PIN exchange as the side that typed the PIN.
  std::pair<std::unique_ptr<sources::PairExchange>, Bytes> start_exchange(
      const std::string& pin, const std::string& own_id, const std::string& peer_id) const override;

  const std::string& own_id() const override { return own_id_; }
  const std::string& own_name() const override { return own_name_; }

 private:
  struct Incoming {
    std::string from_id;
    std::string from_name;
    std::string pin;
    std::optional<quellora_pair::Shared> shared;
    std::chrono::steady_clock::time_point created;
  };
  bool live(const Incoming& in) const;

  const std::string own_id_;
  const std::string own_name_;
  const std::shared_ptr<Clock> clock_;

  // Three locks, never held together.
  mutable std::mutex store_mutex_;
  quellora_pair::PairStore store_;
  mutable std::mutex incoming_mutex_;
  std::optional<Incoming> incoming_;
  std::optional<std::chrono::steady_clock::time_point> last_request_;
  mutable std::mutex outgoing_mutex_;
  std::optional<quellora_protocol::PairOutgoing> outgoing_;
};

}  // namespace quellora::pair
