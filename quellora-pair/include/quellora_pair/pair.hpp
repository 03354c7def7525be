#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "quellora_protocol/expected.hpp"

#include "quellora_transport/crypto.hpp"

// Pairing primitives: PINs, SPAKE2 over edwards25519 with key confirmation,
// login proofs, stream-key derivation and the hexadecimal wire form.
namespace quellora_pair {

using Key = quellora_transport::crypto::Secret<32>;  // a pair key
using Scalar = quellora_transport::crypto::Secret<32>;
using Bytes = std::vector<uint8_t>;
using Message = std::array<uint8_t, 33>;  // side byte + group element
using Proof = std::array<uint8_t, 32>;    // an HMAC-SHA256 output

// Six decimal digits from the system's random source; `draw` replaces it.
std::string new_pin();
std::string new_pin(const std::function<uint32_t()>& draw);

// The hexadecimal form of byte strings on the control channel and in files:
// two lowercase digits per byte.
std::string hex(std::span<const uint8_t> bytes);
// The reverse, digits of either case; nothing for more than `kMaxHexText`
// characters, an odd length or a pair that is not two hexadecimal digits.
inline constexpr size_t kMaxHexText = 512;
std::optional<Bytes> decode(std::string_view text);

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// HMAC-SHA256 keyed with a pair key, each part fed as its 4-byte big-endian
// length and its bytes.
class Mac {
 public:
  Mac(const Key& key, std::initializer_list<std::span<const uint8_t>> parts);
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  ~Mac();
  Proof finish();
  // Exactly 32 bytes equal to the MAC, compared in constant time.
  bool verify(std::span<const uint8_t> mac);

 private:
  crypto_auth_hmacsha256_state state_;
};

inline Mac mac(const Key& key, std::initializer_list<std::span<const uint8_t>> parts) {
  return Mac(key, parts);
}

// Login proof over (login label, role word, challenge, client nonce, client id, server id).
Proof auth_mac(const Key& key, bool server, std::span<const uint8_t> challenge,
               std::span<const uint8_t> nonce, std::string_view client_id,
               std::string_view server_id);
bool auth_ok(const Key& key, bool server, std::span<const uint8_t> challenge,
             std::span<const uint8_t> nonce, std::string_view client_id, std::string_view server_id,
             std::span<const uint8_t> mac);

// A stream key: HKDF-SHA256 with `salt` (a decoded key nonce) over the pair key.
quellora_transport::crypto::MediaKey media_key(const Key& pair_key, std::span<const uint8_t> salt);

class Shared;

// One side of a SPAKE2 exchange (side A initiates, side B shows the PIN).
class Exchange {
 public:
  struct Started;
  static Started start(std::string_view pin, std::string_view id_a, std::string_view id_b,
                       bool is_a);
  // The same with a given secret scalar (reduced, non-zero); for known answers.
  static Started start_with_scalar(std::string_view pin, std::string_view id_a,
                                   std::string_view id_b, bool is_a, const Scalar& scalar);

  // Consumes the exchange; "pesan pairing tidak sah: {WrongLength|BadSide|CorruptMessage}".
  std::expected<Shared, std::string> finish(std::span<const uint8_t> theirs) &&;

 private:
  Exchange() = default;
  Scalar scalar_;
  Scalar w_;
  std::array<uint8_t, 32> element_{};
  std::string id_a_, id_b_;
  bool is_a_ = false;
};

struct Exchange::Started {
  Exchange exchange;
  Message message;
};

// A finished exchange awaiting key confirmation.
class Shared {
 public:
  Proof my_confirm() const;
  // Consumes it: the pair key, or "PIN salah".
  std::expected<Key, std::string> check_their_confirm(std::span<const uint8_t> theirs) &&;

  const std::string& id_a() const { return id_a_; }
  const std::string& id_b() const { return id_b_; }
  bool is_a() const { return is_a_; }

 private:
  friend class Exchange;
  Shared(std::string id_a, std::string id_b, Key key, bool is_a)
      : id_a_(std::move(id_a)), id_b_(std::move(id_b)), key_(std::move(key)), is_a_(is_a) {}
  Proof confirm_as(bool side_a) const;
  std::string id_a_, id_b_;
  Key key_;
  bool is_a_;
};

}  // namespace quellora_pair
