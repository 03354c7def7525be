/*
 * Pins the byte layout of the datagram header and the text form of socket addresses. Both are
 * checked there and back: written then read, parsed then printed.
 */
#include "quellora_transport/header.hpp"

#include <gtest/gtest.h>

#include "quellora_transport/address.hpp"

namespace {

using namespace quellora_transport;

TEST(DatagramHeader, IsBigEndianAtTheFixedOffsetsAndReadsBack) {
  // The bytes within each multi-byte field differ, so a swapped byte order or a shifted field
  // changes the result.
  DatagramHeader h{0x0102, 2, 0x05, 0x03040506, 0x0708090a, 0x0b0c, 0x0d0e, 0x0f10111213141516};
  std::array<uint8_t, kHeaderSize> bytes{};
  h.write(bytes);
  const std::array<uint8_t, kHeaderSize> expected = {
      0x01, 0x02, 0x02, 0x05, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
      0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(DatagramHeader::read(bytes), h);
}

TEST(SocketAddress, ParsesNumericFormsAndComparesPortAndAddress) {
  auto a = SocketAddress::parse("127.0.0.1:5000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "127.0.0.1:5000");
  EXPECT_EQ(*a, SocketAddress::loopback(5000));
  EXPECT_FALSE(*a == SocketAddress::loopback(5001));
  auto v6 = SocketAddress::parse("[::1]:7");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to_string(), "[::1]:7");
  EXPECT_FALSE(*v6 == *a);
  // In turn: no port, an empty port, a port above 65535, a name instead of a number, IPv6 without
  // brackets.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "host:80", "::1:80"}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
}

}  // namespace
