/*
 * Keeps a node's pairings and uses their keys to prove identity and derive media keys. As
 * responder, a pairing runs through `on_request`, `on_step` and `on_confirm` in that order, with
 * `incoming_` carrying the PIN and then the shared secret between calls. As initiator,
 * `start_exchange` gives the first message and an object that finishes the exchange, and the
 * resulting key is saved through `store_key`. Login is separate: the client calls `sign`, the
 * server `verify`, and the client checks the returned proof with `server_ok`. Store, incoming and
 * outgoing data each have their own mutex, taken one after another and never nested.
 */
#include "pairing/pairing.hpp"

#include <sodium.h>

#include <cstdlib>
#include <iostream>

#include "config/env.hpp"
#include "quellora_text/text.hpp"

namespace quellora::pair {
namespace {

using quellora_pair::decode;
using quellora_text::pick;
namespace event = quellora_protocol::event;

Event error(std::string text) { return event::Error{std::move(text)}; }

}  // namespace

// Decodes the nonce text first; `stream_key` is the counterpart for a nonce that is already bytes
// and a key still to be looked up.
std::optional<quellora_transport::crypto::MediaKey> media_key(const Key& pair_key,
                                                              std::string_view key_nonce) {
  auto salt = decode(key_nonce);
  if (!salt) return std::nullopt;
  return quellora_pair::media_key(pair_key, *salt);
}

// Works on bytes and keeps other UTF-8 sequences whole: C3 A9 stays, C2 85 is dropped as a pair,
// and ESC or a newline disappears. This keeps a peer's name from adding lines or terminal
// sequences to the log.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::shared_ptr<Pairing> Pairing::load(std::string own_id, std::string own_name) {
  return load(std::move(own_id), std::move(own_name), env::config_dir());
}

std::shared_ptr<Pairing> Pairing::load(std::string own_id, std::string own_name,
                                       const std::filesystem::path& config_dir,
                                       std::shared_ptr<Clock> clock) {
  return std::make_shared<Pairing>(std::move(own_id), std::move(own_name),
                                   quellora_pair::PairStore::load(config_dir), std::move(clock));
}

Pairing::Pairing(std::string own_id, std::string own_name, quellora_pair::PairStore store,
                 std::shared_ptr<Clock> clock)
    : own_id_(std::move(own_id)),
      own_name_(std::move(own_name)),
      clock_(std::move(clock)),
      store_(std::move(store)) {}

// The cast truncates, so the PIN works up to but not including 120 s. Reads no guarded member
// itself; callers pass `incoming_` and must hold its lock.
bool Pairing::live(const Incoming& in) const {
  // Whole seconds: 119.999 s still counts as 119.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - in.created) <
         kPinLifetime;
}

Event Pairing::on_request(const std::string& from_id, const std::string& from_name) {
  std::string pin = quellora_pair::new_pin();
  {
    std::lock_guard lock(incoming_mutex_);
    const auto now = clock_->now();
    // Measured from the last accepted request, as a refused one returns before the time is
    // updated. After a request accepted at 0 s, one at 1 s is refused and one at 2 s passes.
    // `cancel` leaves this time alone, so cancelling does not shorten the wait.
    if (last_request_ && now - *last_request_ < kRequestInterval) {
      return error(pick("a pairing was requested moments ago; try again in a few seconds",
                        "pairing baru saja diminta; coba lagi beberapa detik lagi"));
    }
    last_request_ = now;
    // Replaces any pairing still in progress, together with its PIN and shared secret.
    incoming_ = Incoming{from_id, from_name, std::move(pin), std::nullopt, now};
  }
  std::cout << "pairing: " << printable(from_name)
            << " minta dipasangkan; PIN tampil di UI PC ini\n"
            << std::flush;
  // The PIN is not part of the answer; it reaches the user through `state`, on this node's own
  // screen.
  return event::PairStarted{};
}

Event Pairing::on_step(const std::string& from_id, const std::string& msg) {
  std::lock_guard lock(incoming_mutex_);
  // An existing `shared` means this PIN has already been used for a step, so a second step is
  // refused and the PIN allows only one try.
  if (!incoming_ || incoming_->from_id != from_id || !live(*incoming_) || incoming_->shared) {
    return error(pick("no pairing is waiting for that PC, or its PIN expired",
                      "tidak ada pairing yang menunggu dari PC itu, atau PIN-nya kedaluwarsa"));
  }
  auto theirs = decode(msg);
  // An undecodable message leaves the pending pairing untouched, unlike a failed exchange below,
  // which discards it.
  if (!theirs) return error(pick("invalid pairing message", "pesan pairing tidak sah"));
  // The initiator's id comes first on both sides: `start_exchange` passes its own id first, and
  // here that is `from_id`. The final flag is true for the initiator and false for the responder.
  auto started = quellora_pair::Exchange::start(incoming_->pin, from_id, own_id_, false);
  auto shared = std::move(started.exchange).finish(*theirs);
  if (!shared) {
    incoming_.reset();
    return error(shared.error());
  }
  // Must be taken before `shared` is moved into `incoming_` on the next line.
  const quellora_pair::Proof confirm = shared->my_confirm();
  incoming_->shared = std::move(*shared);
  return event::PairReply{quellora_pair::hex(started.message), quellora_pair::hex(confirm)};
}

Event Pairing::on_confirm(const std::string& from_id, const std::string& confirm) {
  std::optional<Incoming> taken;
  {
    std::lock_guard lock(incoming_mutex_);
    // Taken out before any check, so each confirm uses up the pairing whatever its result, and a
    // wrong PIN cannot be retried. The reset is needed because a moved-from optional still holds a
    // value.
    taken = std::move(incoming_);
    incoming_.reset();
  }
  if (!taken || taken->from_id != from_id) {
    return error(
        pick("no pairing is waiting for that PC", "tidak ada pairing yang menunggu dari PC itu"));
  }
  auto theirs = decode(confirm);
  if (!theirs || !taken->shared) {
    // Reached when the confirm does not decode, or when it arrives before `on_step` has produced a
    // shared secret.
    return error(pick("pairing steps arrived out of order", "urutan pairing tidak sah"));
  }
  auto key = std::move(*taken->shared).check_their_confirm(*theirs);
  if (!key) return error(pick("wrong PIN; ask for a new one", "PIN salah; minta PIN baru"));
  {
    // The incoming lock was released above, so the store is written without holding two locks.
    // Failure to save is reported to the peer instead of `Paired`.
    std::lock_guard lock(store_mutex_);
    auto saved = store_.add(taken->from_id, taken->from_name, *key);
    if (!saved) return error(saved.error());
  }
  std::cout << "pairing: dipasangkan dengan " << printable(taken->from_name) << "\n" << std::flush;
  return event::Paired{own_id_};
}

// The inner scope releases the first lock before the second is taken. Keys already stored are not
// affected.
void Pairing::cancel() {
  {
    std::lock_guard lock(incoming_mutex_);
    incoming_.reset();
  }
  std::lock_guard lock(outgoing_mutex_);
  outgoing_.reset();
}

std::expected<void, std::string> Pairing::unpair(const std::string& peer_id) {
  std::lock_guard lock(store_mutex_);
  return store_.remove(peer_id);
}

// The three parts are read under separate locks, so they may reflect slightly different moments.
// An expired incoming pairing is left out here but stays in `incoming_` until it is replaced,
// confirmed or cancelled.
PairingState Pairing::state() const {
  PairingState out;
  {
    std::lock_guard lock(store_mutex_);
    for (const auto& p : store_.entries()) out.paired.push_back({p.id, p.name});
  }
  {
    std::lock_guard lock(incoming_mutex_);
    if (incoming_ && live(*incoming_)) {
      out.incoming =
          quellora_protocol::PairIncoming{incoming_->from_id, incoming_->from_name, incoming_->pin};
    }
  }
  std::lock_guard lock(outgoing_mutex_);
  out.outgoing = outgoing_;
  return out;
}

std::optional<Key> Pairing::key(const std::string& peer_id) const {
  std::lock_guard lock(store_mutex_);
  return store_.key(peer_id);
}

std::expected<void, std::string> Pairing::store_key(const std::string& peer_id,
                                                    const std::string& peer_name, const Key& key) {
  std::lock_guard lock(store_mutex_);
  return store_.add(peer_id, peer_name, key);
}

std::optional<PairOutgoingState> Pairing::outgoing_for(const std::string& peer_id) const {
  std::lock_guard lock(outgoing_mutex_);
  // Only the latest outgoing pairing is remembered, so asking about an earlier peer returns
  // nothing once another has been set.
  if (outgoing_ && outgoing_->peer_id == peer_id) return outgoing_->state;
  return std::nullopt;
}

void Pairing::set_outgoing(const std::string& peer_id, PairOutgoingState state,
                           std::optional<std::string> error) {
  std::lock_guard lock(outgoing_mutex_);
  outgoing_ = quellora_protocol::PairOutgoing{peer_id, state, std::move(error)};
}

// Computes both MACs over the same challenge and fresh nonce: the client's to send, the server's
// as the proof to expect back. The flag tells them apart, false for client and true for server,
// and the ids always go client first.
std::expected<Pairing::Signed, std::string> Pairing::sign(const std::string& peer_id,
                                                          std::string_view challenge) const {
  auto k = key(peer_id);
  if (!k) {
    return std::unexpected(
        pick("PC " + peer_id + " is not paired", "PC " + peer_id + " belum dipasangkan"));
  }
  auto challenge_bytes = decode(challenge);
  if (!challenge_bytes) {
    return std::unexpected(pick("invalid challenge", "challenge tidak sah"));
  }
  std::array<uint8_t, 16> nonce{};
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. Without a working random source no nonce can be made, hence the abort.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(nonce.data(), nonce.size());
  const auto client = quellora_pair::auth_mac(*k, false, *challenge_bytes, nonce, own_id_, peer_id);
  const auto server = quellora_pair::auth_mac(*k, true, *challenge_bytes, nonce, own_id_, peer_id);
  return Signed{quellora_pair::hex(nonce), quellora_pair::hex(client), quellora_pair::hex(server)};
}

// An unknown peer, undecodable text and a wrong MAC all give the same empty result, so the caller
// cannot tell which it was.
std::optional<Event> Pairing::verify(const std::string& client_id,
                                     std::span<const uint8_t> challenge, std::string_view nonce,
                                     std::string_view mac) const {
  auto k = key(client_id);
  if (!k) return std::nullopt;
  auto nonce_bytes = decode(nonce);
  auto mac_bytes = decode(mac);
  if (!nonce_bytes || !mac_bytes) return std::nullopt;
  if (!quellora_pair::auth_ok(*k, false, challenge, *nonce_bytes, client_id, own_id_, *mac_bytes)) {
    return std::nullopt;
  }
  // Made only after the client's MAC has been accepted, over the same challenge and nonce but with
  // the server flag, so the client can check this node in turn.
  const auto proof = quellora_pair::auth_mac(*k, true, challenge, *nonce_bytes, client_id, own_id_);
  return event::AuthOk{quellora_pair::hex(proof)};
}

// Must be given the challenge and nonce that were used in `sign`. The ids keep the client-first
// order, and here the client is this node.
bool Pairing::server_ok(const std::string& peer_id, std::string_view challenge,
                        std::string_view nonce, std::string_view mac) const {
  auto k = key(peer_id);
  auto challenge_bytes = decode(challenge);
  auto nonce_bytes = decode(nonce);
  auto mac_bytes = decode(mac);
  if (!k || !challenge_bytes || !nonce_bytes || !mac_bytes) return false;
  return quellora_pair::auth_ok(*k, true, *challenge_bytes, *nonce_bytes, own_id_, peer_id,
                                *mac_bytes);
}

namespace {

// Adapts the pairing library's exchange to the interface the source manager uses. `finish`
// consumes the wrapped exchange, so it may be called once per object.
class Exchange final : public sources::PairExchange {
 public:
  explicit Exchange(quellora_pair::Exchange e) : e_(std::move(e)) {}
  std::expected<std::pair<Key, Bytes>, std::string> finish(
      std::span<const std::uint8_t> their_message,
      std::span<const std::uint8_t> their_confirm) override {
    auto shared = std::move(e_).finish(their_message);
    if (!shared) return std::unexpected(shared.error());
    // Read before the next line consumes `shared`. It is returned only when the peer's
    // confirmation checks out, so a wrong PIN yields neither key nor confirmation.
    auto mine = shared->my_confirm();
    auto key = std::move(*shared).check_their_confirm(their_confirm);
    if (!key) return std::unexpected(key.error());
    return std::pair{std::move(*key), Bytes(mine.begin(), mine.end())};
  }

 private:
  quellora_pair::Exchange e_;
};

}  // namespace

std::optional<quellora_transport::crypto::MediaKey> Pairing::stream_key(
    const std::string& peer_id, std::span<const std::uint8_t> nonce) const {
  auto pair_key = key(peer_id);
  if (!pair_key) return std::nullopt;
  return quellora_pair::media_key(*pair_key, nonce);
}

std::optional<quellora_transport::crypto::MediaKey> Pairing::media_key(
    const Key& pair_key, std::string_view key_nonce) const {
  // The namespace is required: an unqualified `media_key` would find this member function and call
  // itself without end.
  return pair::media_key(pair_key, key_nonce);
}

// Returns the opening message for the peer along with the object that waits for its reply. Nothing
// is recorded in this class; the caller reports progress through `set_outgoing`.
std::pair<std::unique_ptr<sources::PairExchange>, Bytes> Pairing::start_exchange(
    const std::string& pin, const std::string& own_id, const std::string& peer_id) const {
  auto started = quellora_pair::Exchange::start(pin, own_id, peer_id, true);
  Bytes message(started.message.begin(), started.message.end());
  return {std::make_unique<Exchange>(std::move(started.exchange)), std::move(message)};
}

}  // namespace quellora::pair
