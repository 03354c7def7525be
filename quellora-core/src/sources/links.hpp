#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/records.hpp"
#include "quellora_transport/crypto.hpp"
#include "recv/snapshot.hpp"

// The two neighbours the source manager and its clients lean on, each as a
// small interface: the node's pairing state and the shared receive state. The
// pairing state and the receive state implement them; tests use fakes.
namespace quellora::sources {

using PairKey = quellora_transport::crypto::Secret<32>;
using quellora_transport::crypto::MediaKey;
using Bytes = std::vector<std::uint8_t>;

// A login proof made for a server's challenge, as hex texts.
struct Signed {
  std::string nonce;       // hex of 16 fresh random bytes, our own client nonce
  std::string mac;         // the client proof
  std::string server_mac;  // the proof the server must answer with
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
  virtual const std::string& own_id() const = 0;
  virtual const std::string& own_name() const = 0;
  virtual std::optional<PairKey> key(const std::string& peer_id) const = 0;
  // Signs a login for the server's challenge (hex); fails without a key or
  // for a challenge that is not hex.
  virtual std::expected<Signed, std::string> sign(const std::string& peer_id,
                                                  std::string_view challenge) const = 0;
  // The server's proof in `auth_ok` checks out.
  virtual bool server_ok(const std::string& peer_id, std::string_view challenge,
                         std::string_view own_nonce, std::string_view mac) const = 0;
  virtual std::optional<quellora_protocol::PairOutgoingState> outgoing_for(
      const std::string& peer_id) const = 0;
  virtual void set_outgoing(const std::string& peer_id, quellora_protocol::PairOutgoingState state,
                            std::optional<std::string> error) = 0;
  virtual std::expected<void, std::string> store_key(const std::string& peer_id,
                                                     const std::string& name,
                                                     const PairKey& key) = 0;
  // Stream key from a pair key and a key-nonce text; nothing when the text
  // does not decode.
  virtual std::optional<MediaKey> media_key(const PairKey& key, std::string_view nonce) const = 0;
  // Starts an exchange as side A: the exchange and its first message.
  virtual std::pair<std::unique_ptr<PairExchange>, Bytes> start_exchange(
      const std::string& pin, const std::string& own_id, const std::string& peer_id) const = 0;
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
  virtual RouteSnapshot snapshot(std::uint16_t route) const = 0;
  virtual void set_listen(std::uint16_t route, bool on) = 0;
  virtual bool listening(std::uint16_t route) const = 0;
  virtual void want_front(std::uint16_t route) = 0;
  virtual std::set<std::uint16_t> take_keyframe_wants() = 0;
  // Blocks until a keyframe want is waiting (true) or a stop is asked for (false).
  virtual bool wait_keyframe_wants(const std::stop_token& stop) = 0;
  virtual void set_key(std::uint16_t route, std::optional<MediaKey> key) = 0;
};

}  // namespace quellora::sources

namespace quellora::sources {}  // namespace quellora::sources
