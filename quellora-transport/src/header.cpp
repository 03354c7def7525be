/*
 * Lays a DatagramHeader out in big-endian order and reads it back; write and read must keep the
 * same offsets, since nothing in the bytes names a field.
 */
#include "quellora_transport/header.hpp"

namespace quellora_transport {
namespace {

template <class T>
void put(uint8_t* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Most significant byte first on every host: 0x0102 as uint16_t is shifted by 8, then by 0,
    // giving 01 02.
    out[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <class T>
T get(const uint8_t* in) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

}  // namespace

void DatagramHeader::write(std::span<uint8_t, kHeaderSize> out) const {
  uint8_t* p = out.data();
  put(p, stream);
  p[2] = kind;
  p[3] = flags;
  put(p + 4, packet);
  put(p + 8, frame);
  put(p + 12, index);
  put(p + 14, count);
  put(p + 16, timestamp);
}

DatagramHeader DatagramHeader::read(std::span<const uint8_t, kHeaderSize> in) {
  const uint8_t* p = in.data();
  // Nothing is checked here, so index may come out at or above count.
  DatagramHeader h;
  h.stream = get<uint16_t>(p);
  h.kind = p[2];
  h.flags = p[3];
  h.packet = get<uint32_t>(p + 4);
  h.frame = get<uint32_t>(p + 8);
  h.index = get<uint16_t>(p + 12);
  h.count = get<uint16_t>(p + 14);
  h.timestamp = get<uint64_t>(p + 16);
  return h;
}

}  // namespace quellora_transport
