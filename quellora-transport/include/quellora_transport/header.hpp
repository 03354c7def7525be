#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The 24-byte big-endian header in front of every media datagram.
namespace quellora_transport {

inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kPlainChunk = 1200;
inline constexpr size_t kKeyedChunk = kPlainChunk - kTagSize;
inline constexpr size_t kMaxDatagram = kHeaderSize + kPlainChunk;

inline constexpr uint8_t kKindVideo = 1;
inline constexpr uint8_t kKindAudio = 2;
inline constexpr uint8_t kFlagKeyframe = 0x01;
inline constexpr uint8_t kFlagH264 = 0x02;
inline constexpr uint8_t kFlagEncrypted = 0x04;

struct DatagramHeader {
  uint16_t stream = 0;
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t packet = 0;
  uint32_t frame = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  uint64_t timestamp = 0;

  void write(std::span<uint8_t, kHeaderSize> out) const;
  // Any 24 bytes read as a header; the receiver's checks come afterwards.
  static DatagramHeader read(std::span<const uint8_t, kHeaderSize> in);
  bool operator==(const DatagramHeader&) const = default;
};

}  // namespace quellora_transport
