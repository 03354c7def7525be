// SPAKE2 (RFC 9382 shape) over edwards25519 with libsodium's group operations.
// A sends X = x*G + w*M, B sends Y = y*G + w*N; both reach K = x*y*G and hash
// the transcript into the shared secret, from which HKDF makes the pair key.
#include <sodium.h>

#include <cstdlib>

#include "constants.hpp"
#include "quellora_pair/hkdf.hpp"
#include "quellora_pair/pair.hpp"

namespace quellora_pair {
namespace {

using namespace constants;
using Point = quellora_transport::crypto::Secret<32>;

void ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// The password scalar: SHA-512 of the domain and the PIN, reduced mod L.
Scalar password_scalar(std::string_view pin) {
  quellora_transport::crypto::Secret<64> wide;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, bytes(kPasswordDomain).data(), kPasswordDomain.size());
  crypto_hash_sha512_update(&st, bytes(pin).data(), pin.size());
  crypto_hash_sha512_final(&st, wide.data());
  sodium_memzero(&st, sizeof st);
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

// RFC 9382 transcript entry: 8-byte little-endian length, then the bytes.
void absorb(crypto_hash_sha256_state& st, std::span<const uint8_t> part) {
  uint8_t len[8] = {};
  uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  crypto_hash_sha256_update(&st, len, 8);
  crypto_hash_sha256_update(&st, part.data(), part.size());
}

std::unexpected<std::string> refused(std::string_view name) {
  return std::unexpected("pesan pairing tidak sah: " + std::string(name));
}

}  // namespace

Exchange::Started Exchange::start(std::string_view pin, std::string_view id_a,
                                  std::string_view id_b, bool is_a) {
  ready();
  Scalar x;
  crypto_core_ed25519_scalar_random(x.data());  // never zero
  return start_with_scalar(pin, id_a, id_b, is_a, x);
}

Exchange::Started Exchange::start_with_scalar(std::string_view pin, std::string_view id_a,
                                              std::string_view id_b, bool is_a,
                                              const Scalar& scalar) {
  ready();
  Exchange ex;
  ex.scalar_ = scalar;
  ex.w_ = password_scalar(pin);
  ex.id_a_ = std::string(id_a);
  ex.id_b_ = std::string(id_b);
  ex.is_a_ = is_a;
  Point base, blind;
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), ex.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), ex.w_.data(), is_a ? kM.data() : kN.data()) !=
          0 ||
      crypto_core_ed25519_add(ex.element_.data(), base.data(), blind.data()) != 0) {
    std::abort();  // only a zero scalar gets here (probability 2^-252)
  }
  Message msg{};
  msg[0] = is_a ? kSideA : kSideB;
  std::copy(ex.element_.begin(), ex.element_.end(), msg.begin() + 1);
  return Started{std::move(ex), msg};
}

std::expected<Shared, std::string> Exchange::finish(std::span<const uint8_t> theirs) && {
  ready();
  if (theirs.size() != 33) return refused("WrongLength");
  if (theirs[0] != (is_a_ ? kSideB : kSideA)) return refused("BadSide");
  const uint8_t* element = theirs.data() + 1;
  // Canonical, on the curve, in the prime-order subgroup and not of small
  // order; and not our own element sent back.
  if (crypto_core_ed25519_is_valid_point(element) != 1 ||
      sodium_memcmp(element, element_.data(), 32) == 0) {
    return refused("CorruptMessage");
  }
  Point blind, unblinded, k;
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), is_a_ ? kN.data() : kM.data()) !=
          0 ||
      crypto_core_ed25519_sub(unblinded.data(), element, blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0) {
    return refused("CorruptMessage");  // includes a result at the identity
  }

  const uint8_t* x_elem = is_a_ ? element_.data() : element;
  const uint8_t* y_elem = is_a_ ? element : element_.data();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  absorb(st, bytes(id_a_));
  absorb(st, bytes(id_b_));
  absorb(st, {x_elem, 32});
  absorb(st, {y_elem, 32});
  absorb(st, {k.data(), 32});
  absorb(st, {w_.data(), 32});
  quellora_transport::crypto::Secret<32> secret;
  crypto_hash_sha256_final(&st, secret.data());
  sodium_memzero(&st, sizeof st);

  Key key;
  hkdf_sha256(std::span<uint8_t>(key.data(), key.size()), bytes(kPairKeySalt),
              std::span<const uint8_t>(secret.data(), secret.size()), bytes(kPairKeyInfo));
  scalar_.clear();
  w_.clear();
  return Shared(std::move(id_a_), std::move(id_b_), std::move(key), is_a_);
}

Proof Shared::confirm_as(bool side_a) const {
  return mac(key_, {bytes(kConfirmLabel), bytes(side_a ? kInitiatorWord : kResponderWord),
                    bytes(id_a_), bytes(id_b_)})
      .finish();
}

Proof Shared::my_confirm() const { return confirm_as(is_a_); }

std::expected<Key, std::string> Shared::check_their_confirm(std::span<const uint8_t> theirs) && {
  Proof expected = confirm_as(!is_a_);
  const bool ok =
      theirs.size() == expected.size() && crypto_verify_32(expected.data(), theirs.data()) == 0;
  sodium_memzero(expected.data(), expected.size());
  Key key = std::move(key_);
  if (!ok) return std::unexpected(std::string("PIN salah"));
  return key;
}

}  // namespace quellora_pair
