/*
 * Supplies the pairing link of a node that has no pairing state. Questions about keys and proofs
 * get an empty or negative answer, and operations that would need a key fail with one fixed text,
 * so callers go through their ordinary error paths and need no null check.
 */
#include "sources/links.hpp"

namespace quellora::sources {

namespace {

// Stands in for a running exchange, so the failure shows up at the finish step whatever the other
// side sent.
class Refused final : public PairExchange {
 public:
  std::expected<std::pair<PairKey, Bytes>, std::string> finish(
      std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("pairing belum tersedia"));
  }
};

// A node without a pairing state: it holds no keys, so only sources of its own run.
class NoPairing final : public PairingLink {
 public:
  NoPairing(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  std::string own_id() override { return id_; }
  std::string own_name() override { return name_; }
  std::optional<PairKey> key(const std::string&) override { return std::nullopt; }
  std::expected<Signed, std::string> sign(const std::string&, const std::string&) override {
    return std::unexpected(std::string("pairing belum tersedia"));
  }
  bool server_ok(const std::string&, const std::string&, const std::string&,
                 const std::string&) override {
    return false;
  }
  std::optional<quellora_protocol::PairOutgoingState> outgoing_for(const std::string&) override {
    return std::nullopt;
  }
  // The state is dropped, which matches outgoing_for: it reports none even after a set.
  void set_outgoing(const std::string&, quellora_protocol::PairOutgoingState,
                    std::optional<std::string>) override {}
  std::expected<void, std::string> store_key(const std::string&, const std::string&,
                                             const PairKey&) override {
    return std::unexpected(std::string("pairing belum tersedia"));
  }
  std::optional<MediaKey> media_key(const PairKey&, const std::string&) override {
    return std::nullopt;
  }
  std::pair<std::unique_ptr<PairExchange>, Bytes> start_exchange(const std::string&,
                                                                 const std::string&,
                                                                 const std::string&) override {
    // The exchange pointer is never null, so a caller may call finish on it; the first message is
    // empty.
    return {std::make_unique<Refused>(), Bytes{}};
  }

 private:
  std::string id_, name_;
};

}  // namespace

std::shared_ptr<PairingLink> no_pairing(std::string own_id, std::string own_name) {
  return std::make_shared<NoPairing>(std::move(own_id), std::move(own_name));
}

}  // namespace quellora::sources
