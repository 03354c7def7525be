/*
 * Checks the cipher code against a published test vector, then the nonce layout, the detection of
 * changed bytes, the Secret holder and the shared KeyTable. Sealing and opening work in place on
 * one buffer, so the tests compare or damage the sealed bytes and then open them where they lie.
 * Keys come from a small seed, so equal seeds stand for equal keys.
 */
#include "quellora_transport/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quellora_transport;
using namespace quellora_transport::crypto;

// Reads two digits at a time: an odd last digit is dropped, and a pair such as "zz" makes
// std::stoi throw.
std::vector<uint8_t> from_hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Byte i is seed + i cut to eight bits, so seed 0x80 gives 0x80, 0x81, 0x82 and so on, the key of
// the RFC example.
MediaKey key_of(uint8_t seed) {
  std::array<uint8_t, kKeySize> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return MediaKey(k);
}

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, MatchesTheRfc8439KnownAnswer) {
  MediaKey key = key_of(0x80);
  auto nonce = from_hex("070000004041424344454647");
  auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::vector<uint8_t> data(text.begin(), text.end());
  std::array<uint8_t, kTagSize> tag{};
  seal_detached(key, std::span<const uint8_t, kNonceSize>(nonce.data(), kNonceSize), aad, data,
                tag);
  EXPECT_EQ(data, from_hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                           "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                           "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                           "3ff4def08e4b7a9de576d26586cec64b6116"));
  EXPECT_EQ(std::vector<uint8_t>(tag.begin(), tag.end()),
            from_hex("1ae10b594f09e26a7e902ecbd0600691"));
  ASSERT_TRUE(open_detached(key, std::span<const uint8_t, kNonceSize>(nonce.data(), kNonceSize),
                            aad, data, tag));
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(ChaCha20Poly1305, DatagramNonceIsPacketFrameIndexStream) {
  // Packet 11223344, frame 55667788, index 99aa and stream abcd form the twelve nonce bytes in
  // that order; kind, flags, count and timestamp stay out of it.
  DatagramHeader h{0xabcd, 1, 0x04, 0x11223344, 0x55667788, 0x99aa, 3, 42};
  std::array<uint8_t, kHeaderSize> bytes{};
  h.write(bytes);
  auto nonce = datagram_nonce(bytes);
  EXPECT_EQ(std::vector<uint8_t>(nonce.begin(), nonce.end()), from_hex("112233445566778899aaabcd"));
}

TEST(ChaCha20Poly1305, FlippingAnyBitOfASealedDatagramFailsAuthentication) {
  MediaKey key = key_of(1);
  std::vector<uint8_t> datagram(kHeaderSize + 20 + kTagSize);
  DatagramHeader{7, 1, kFlagEncrypted, 9, 3, 0, 1, 1234}.write(
      std::span<uint8_t, kHeaderSize>(datagram.data(), kHeaderSize));
  for (size_t i = 0; i < 20; ++i) datagram[kHeaderSize + i] = static_cast<uint8_t>(i);
  seal_datagram(key, datagram.data(), 20);
  const std::vector<uint8_t> sealed = datagram;
  // 24 header, 20 payload and 16 tag bytes make 480 single-bit changes, so header fields outside
  // the nonce are covered too. Each pass starts from a fresh copy, or the flips would add up.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::vector<uint8_t> bad = sealed;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(open_datagram(key, bad.data(), bad.size())) << "bit " << bit;
  }
  std::vector<uint8_t> other = sealed;
  EXPECT_FALSE(open_datagram(key_of(2), other.data(), other.size()));
  // The untouched datagram must still open, or the refusals above would prove nothing.
  ASSERT_TRUE(open_datagram(key, datagram.data(), datagram.size()));
  EXPECT_EQ(datagram[kHeaderSize + 19], 19);
}

TEST(Secret, CopiesAreIndependentAndClearingZeroes) {
  std::array<uint8_t, 4> bytes = {1, 2, 3, 4};
  Secret<4> a(bytes);
  Secret<4> b = a;
  a.clear();
  EXPECT_EQ(a, Secret<4>{});
  EXPECT_EQ(b.data()[3], 4);
  Secret<4> c = std::move(b);
  EXPECT_EQ(b, Secret<4>{});  // a moved-from secret holds zeros
  EXPECT_EQ(c.data()[0], 1);
  // The length must match exactly: five bytes for a Secret<4> give nothing.
  EXPECT_FALSE(Secret<4>::from(std::vector<uint8_t>(5)));
  EXPECT_TRUE(Secret<4>::from(std::vector<uint8_t>(4)));
}

TEST(KeyTable, SetReplaceRemoveAndSharedHandles) {
  KeyTable table;
  // Copying a table copies a handle: what is set through one is seen through the other, in both
  // directions.
  KeyTable same = table;
  EXPECT_FALSE(table.get(5));
  table.set(5, key_of(1));
  ASSERT_TRUE(same.get(5));
  EXPECT_EQ(*same.get(5), key_of(1));
  same.set(5, key_of(2));
  EXPECT_EQ(*table.get(5), key_of(2));
  EXPECT_FALSE(table.get(6));
  table.set(5, std::nullopt);
  EXPECT_FALSE(same.get(5));
  table.set(9, std::nullopt);       // removing an absent key is no error
  EXPECT_FALSE(KeyTable().get(5));  // a new table is its own
}

}  // namespace
