/*
 * Implements the pairing helpers around the key exchange: PIN drawing, hexadecimal text, the keyed
 * MAC, login proofs and stream keys. Login proofs are made and checked by feeding the same list of
 * parts to Mac, while stream keys come from HKDF instead.
 */
#include <sodium.h>

#include <cstdlib>

#include "constants.hpp"
#include "quellora_pair/hkdf.hpp"
#include "quellora_pair/pair.hpp"

namespace quellora_pair {
namespace {

void ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string new_pin(const std::function<uint32_t()>& draw) {
  // 4,294,000,000 accepted values: 4,294 for each PIN, so every PIN is equally likely.
  uint32_t v = draw();
  while (v > 4'293'999'999u) v = draw();
  std::string pin = std::to_string(v % 1'000'000);
  // The remainder has at most six digits, so the subtraction cannot wrap. A draw of 1,000,042
  // leaves 42 and gives "000042".
  return std::string(6 - pin.size(), '0') + pin;
}

std::string new_pin() {
  ready();
  // The rejection above relies on draws uniform over all 32-bit values, which randombytes_random
  // provides.
  return new_pin([] { return randombytes_random(); });
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  // The length is checked before the loop, which reads two characters at a time. Empty text passes
  // and yields an empty byte string, not nothing.
  if (text.size() > kMaxHexText || text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Mac::Mac(const Key& key, std::initializer_list<std::span<const uint8_t>> parts) {
  ready();
  crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
  // The length before each part fixes where it ends: "ab", "c" and "a", "bc" would otherwise feed
  // the same bytes. The order of the parts counts too.
  for (auto part : parts) {
    const auto n = static_cast<uint32_t>(part.size());
    const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    crypto_auth_hmacsha256_update(&state_, len, 4);
    crypto_auth_hmacsha256_update(&state_, part.data(), part.size());
  }
}

Mac::~Mac() { sodium_memzero(&state_, sizeof state_); }

Proof Mac::finish() {
  Proof out{};
  // This ends the running state, so one Mac gives one result: call either finish or verify, once.
  crypto_auth_hmacsha256_final(&state_, out.data());
  return out;
}

bool Mac::verify(std::span<const uint8_t> mac) {
  Proof mine = finish();
  // The size test must come first, because crypto_verify_32 reads 32 bytes from both pointers
  // whatever the span's length.
  const bool ok = mac.size() == mine.size() && crypto_verify_32(mine.data(), mac.data()) == 0;
  sodium_memzero(mine.data(), mine.size());
  return ok;
}

Proof auth_mac(const Key& key, bool server, std::span<const uint8_t> challenge,
               std::span<const uint8_t> nonce, std::string_view client_id,
               std::string_view server_id) {
  using namespace constants;
  // The role word makes the two directions differ, so a client's proof does not pass as the
  // server's. The list must match the one in auth_ok part for part, or valid logins fail.
  return mac(key, {bytes(kLoginLabel), bytes(server ? kServerWord : kClientWord), challenge, nonce,
                   bytes(client_id), bytes(server_id)})
      .finish();
}

bool auth_ok(const Key& key, bool server, std::span<const uint8_t> challenge,
             std::span<const uint8_t> nonce, std::string_view client_id, std::string_view server_id,
             std::span<const uint8_t> mac_bytes) {
  using namespace constants;
  return mac(key, {bytes(kLoginLabel), bytes(server ? kServerWord : kClientWord), challenge, nonce,
                   bytes(client_id), bytes(server_id)})
      .verify(mac_bytes);
}

quellora_transport::crypto::MediaKey media_key(const Key& pair_key, std::span<const uint8_t> salt) {
  Key out;
  // The salt varies the result: one pair key gives a separate stream key for each nonce, and both
  // sides need the same nonce to arrive at the same key.
  hkdf_sha256(std::span<uint8_t>(out.data(), out.size()), salt,
              std::span<const uint8_t>(pair_key.data(), pair_key.size()),
              constants::bytes(constants::kMediaKeyInfo));
  return quellora_transport::crypto::MediaKey(out);
}

}  // namespace quellora_pair
