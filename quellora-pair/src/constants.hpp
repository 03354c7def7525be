#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// The fixed byte strings of pairing, login and key derivation. They are part
// of what two nodes must agree on: changing one breaks every existing pairing.
namespace quellora_pair::constants {

inline constexpr std::string_view kPairKeySalt = "quellora-pair-v1";
inline constexpr std::string_view kPairKeyInfo = "pair-key";
inline constexpr std::string_view kConfirmLabel = "quellora-confirm-v1";
inline constexpr std::string_view kInitiatorWord = "initiator";
inline constexpr std::string_view kResponderWord = "responder";
inline constexpr std::string_view kLoginLabel = "quellora-auth-v1";
inline constexpr std::string_view kClientWord = "client";
inline constexpr std::string_view kServerWord = "server";
inline constexpr std::string_view kMediaKeyInfo = "quellora-media-v1";
// Domain of the hash that maps the PIN to the SPAKE2 password scalar.
inline constexpr std::string_view kPasswordDomain = "quellora-spake2-pin-v1";

static_assert(kPairKeySalt.size() == 16);
static_assert(kPairKeyInfo.size() == 8);
static_assert(kConfirmLabel.size() == 19);
static_assert(kInitiatorWord.size() == 9 && kResponderWord.size() == 9);
static_assert(kLoginLabel.size() == 16);
static_assert(kClientWord.size() == 6 && kServerWord.size() == 6);
static_assert(kMediaKeyInfo.size() == 17);

// RFC 9382 M and N for edwards25519.
inline constexpr std::array<uint8_t, 32> kM = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
inline constexpr std::array<uint8_t, 32> kN = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

inline constexpr uint8_t kSideA = 0x41;
inline constexpr uint8_t kSideB = 0x42;

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace quellora_pair::constants
