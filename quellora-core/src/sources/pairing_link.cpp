/*
 * Adapts the node's pairing object and the PIN exchange library to the abstract interfaces used by
 * the source manager, its clients and the route registry. `Link` forwards to one shared
 * `pair::Pairing`, turning results into the interface's own types where they differ. A PIN pairing
 * starts with `start_exchange`, which returns the first message and an `Exchange` to be finished
 * with the peer's reply. `stream_keys` reaches the same pairing object through a closure instead
 * of through `Link`.
 */
#include "sources/pairing_link.hpp"

namespace quellora::sources {

namespace {

class Exchange final : public PairExchange {
 public:
  // Good for one `finish` only, because that call moves the wrapped exchange out.
  explicit Exchange(quellora_pair::Exchange e) : e_(std::move(e)) {}
  std::expected<std::pair<PairKey, Bytes>, std::string> finish(
      std::span<const std::uint8_t> their_message,
      std::span<const std::uint8_t> their_confirm) override {
    auto shared = std::move(e_).finish(their_message);
    if (!shared) return std::unexpected(shared.error());
    // Taken before the next line, which moves `*shared` away.
    auto mine = shared->my_confirm();
    auto key = std::move(*shared).check_their_confirm(their_confirm);
    // When the peer's confirmation is refused, the caller gets neither the key nor our own
    // confirmation to send.
    if (!key) return std::unexpected(key.error());
    return std::pair{std::move(*key), Bytes(mine.begin(), mine.end())};
  }

 private:
  quellora_pair::Exchange e_;
};

class Link final : public PairingLink {
 public:
  explicit Link(std::shared_ptr<pair::Pairing> p) : p_(std::move(p)) {}
  std::string own_id() override { return p_->own_id(); }
  std::string own_name() override { return p_->own_name(); }
  std::optional<PairKey> key(const std::string& id) override { return p_->key(id); }
  std::expected<Signed, std::string> sign(const std::string& id, const std::string& ch) override {
    auto s = p_->sign(id, ch);
    if (!s) return std::unexpected(s.error());
    return Signed{s->nonce, s->mac};
  }
  bool server_ok(const std::string& id, const std::string& ch, const std::string& nonce,
                 const std::string& mac) override {
    return p_->server_ok(id, ch, nonce, mac);
  }
  std::optional<quellora_protocol::PairOutgoingState> outgoing_for(const std::string& id) override {
    return p_->outgoing_for(id);
  }
  void set_outgoing(const std::string& id, quellora_protocol::PairOutgoingState s,
                    std::optional<std::string> e) override {
    p_->set_outgoing(id, s, std::move(e));
  }
  std::expected<void, std::string> store_key(const std::string& id, const std::string& name,
                                             const PairKey& k) override {
    return p_->store_key(id, name, k);
  }
  std::optional<MediaKey> media_key(const PairKey& k, const std::string& nonce) override {
    return pair::media_key(k, nonce);
  }
  std::pair<std::unique_ptr<PairExchange>, Bytes> start_exchange(const std::string& pin,
                                                                 const std::string& own,
                                                                 const std::string& peer) override {
    auto started = quellora_pair::Exchange::start(pin, own, peer, true);
    Bytes message(started.message.begin(), started.message.end());
    return {std::make_unique<Exchange>(std::move(started.exchange)), std::move(message)};
  }

 private:
  std::shared_ptr<pair::Pairing> p_;
};

}  // namespace

std::shared_ptr<PairingLink> pairing_link(std::shared_ptr<pair::Pairing> pairing) {
  return std::make_shared<Link>(std::move(pairing));
}

// The closure shares ownership of the pairing object, so it stays valid for as long as the
// function is kept. The key is looked up at each call, so a pairing made later is seen without
// building a new function; a peer without a key gives nothing.
serve::StreamKeyFn stream_keys(std::shared_ptr<pair::Pairing> pairing) {
  return [pairing](const std::string& peer,
                   std::span<const std::uint8_t> nonce) -> std::optional<MediaKey> {
    auto key = pairing->key(peer);
    if (!key) return std::nullopt;
    return quellora_pair::media_key(*key, nonce);
  };
}

}  // namespace quellora::sources
