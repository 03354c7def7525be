#pragma once

#include <array>
#include <cstdint>
#include <span>

// HMAC-SHA256 and HKDF-SHA256 (RFC 5869) on libsodium's HMAC.
namespace quellora_pair {

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Fills `out` (at most 255 * 32 bytes) with HKDF-SHA256 output; an empty salt
// is the RFC's string of 32 zero bytes.
void hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt,
                 std::span<const uint8_t> ikm, std::span<const uint8_t> info);

}  // namespace quellora_pair
