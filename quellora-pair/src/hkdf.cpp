/*
 * Computes HMAC-SHA256 in one call and builds HKDF on it: the salt and input key are first
 * condensed into one 32-byte key, which then generates output block by block. Both entry points
 * make sure libsodium is initialised first, and intermediate secrets are wiped before returning.
 */
#include "quellora_pair/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace quellora_pair {
namespace {

void ready() {
  // sodium_init gives 1 when already initialised, so only a negative result is a failure. The
  // static runs it once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// libsodium wants a real pointer even for zero bytes.
const uint8_t* nonnull(std::span<const uint8_t> s) {
  static const uint8_t none = 0;
  return s.empty() ? &none : s.data();
}

}  // namespace

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  ready();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, nonnull(key), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

void hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt,
                 std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  ready();
  if (out.size() > 255 * 32) std::abort();  // a programming error, never outside input
  std::array<uint8_t, 32> prk = hmac_sha256(salt, ikm);
  std::array<uint8_t, 32> t{};
  size_t t_len = 0;
  size_t done = 0;
  // Each block hashes the previous block, info and a counter from 1; t_len is 0 in the first
  // round, so that one has no previous block. For 40 bytes, round one copies 32 and round two 8.
  // The size limit above keeps the one-byte counter from repeating.
  for (uint8_t i = 1; done < out.size(); ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&st, t.data(), t_len);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t.data());
    sodium_memzero(&st, sizeof st);
    t_len = t.size();
    const size_t n = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
}

}  // namespace quellora_pair
