#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/records.hpp"
#include "quellora_transport/crypto.hpp"
#include "recv/shared.hpp"

// The two neighbours the source manager and its clients lean on, each as a
// small interface: the node's pairing state and the shared receive state. The
// node wires the real ones in; tests use fakes.
namespace quellora::sources {

using PairKey = quellora_transport::crypto::Secret<32>;
using quellora_transport::crypto::MediaKey;
using Bytes = std::vector<std::uint8_t>;

// A login proof made for a server's challenge, as hex texts.
struct Signed {
  std::string nonce;  // our own client nonce
  std::string mac;
};

// The initiator's side of one PIN exchange in progress.
class PairExchange {
 public:
  virtual ~PairExchange() = default;
  // Finishes with the other side's message, then checks its confirmation:
  // the pair key and this side's confirmation, or the failing step's text.
  virtual std::expected<std::pair<PairKey, Bytes>, std::string> finish(
      std::span<const std::uint8_t> their_message, std::span<const std::uint8_t> their_confirm) = 0;
};

class PairingLink {
 public:
  virtual ~PairingLink() = default;
  virtual std::string own_id() = 0;
  virtual std::string own_name() = 0;
  virtual std::optional<PairKey> key(const std::string& peer_id) = 0;
  // Signs a login for the server's challenge (hex); fails without a key or
  // for a challenge that is not hex.
  virtual std::expected<Signed, std::string> sign(const std::string& peer_id,
                                                  const std::string& challenge) = 0;
  // The server's proof in `auth_ok` checks out.
  virtual bool server_ok(const std::string& peer_id, const std::string& challenge,
                         const std::string& own_nonce, const std::string& mac) = 0;
  virtual std::optional<quellora_protocol::PairOutgoingState> outgoing_for(
      const std::string& peer_id) = 0;
  virtual void set_outgoing(const std::string& peer_id, quellora_protocol::PairOutgoingState state,
                            std::optional<std::string> error) = 0;
  virtual std::expected<void, std::string> store_key(const std::string& peer_id,
                                                     const std::string& name,
                                                     const PairKey& key) = 0;
  // Stream key from a pair key and a key-nonce text; nothing when the text
  // does not decode.
  virtual std::optional<MediaKey> media_key(const PairKey& key, const std::string& nonce) = 0;
  // Starts an exchange as side A: the exchange and its first message.
  virtual std::pair<std::unique_ptr<PairExchange>, Bytes> start_exchange(
      const std::string& pin, const std::string& own_id, const std::string& peer_id) = 0;
};

// One route's statistics of the last second as the receive loop measured them.
using RouteSnapshot = recv::RouteSnapshot;

class ReceiveSide {
 public:
  virtual ~ReceiveSide() = default;
  // A video route's window title and output; an audio route's device (none:
  // the default output); `clear_output` removes either registration.
  virtual void set_video(std::uint16_t route, const std::string& title,
                         const quellora_protocol::VideoOutput& output) = 0;
  virtual void set_audio(std::uint16_t route, const std::optional<std::string>& device) = 0;
  virtual void clear_output(std::uint16_t route) = 0;
  // An audio route's extra delay and the video route it is synced with.
  virtual void set_sync(std::uint16_t audio_route, std::optional<std::int32_t> delay_ms,
                        std::uint16_t video_route) = 0;
  virtual void release(std::uint16_t route) = 0;
  virtual RouteSnapshot snapshot(std::uint16_t route) = 0;
  virtual void set_listen(std::uint16_t route, bool on) = 0;
  virtual bool listening(std::uint16_t route) = 0;
  virtual void want_front(std::uint16_t route) = 0;
  virtual std::set<std::uint16_t> take_keyframe_wants() = 0;
  virtual void set_key(std::uint16_t route, std::optional<MediaKey> key) = 0;
};

}  // namespace quellora::sources

namespace quellora::sources {

// The stand-in while the node has no pairing state: no keys, no logins.
std::shared_ptr<PairingLink> no_pairing(std::string own_id, std::string own_name);

}  // namespace quellora::sources
