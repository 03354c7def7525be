/*
 * Checks the primitives under pairing against fixed answers and edge cases: HMAC and HKDF, hex
 * text, PIN drawing, the framed MAC, the login proof and the media key. Most tests walk a table of
 * rows and name the failing row. Keys come from a seed byte, so apart from one PIN drawn from the
 * default source the results are repeatable.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

#include "quellora_pair/hkdf.hpp"
#include "quellora_pair/pair.hpp"

namespace {

using namespace quellora_pair;

// value() throws when the text does not decode, so a typo in a test vector fails the test instead
// of feeding it wrong bytes.
Bytes from_hex(std::string_view h) { return decode(h).value(); }

// Fills the key with seed, seed + 1 and so on, wrapping at 256: key_of(1) is 01 02 ... 20. Two
// different seeds differ in every byte.
Key key_of(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed + i);
  return k;
}

TEST(KnownAnswers, HmacSha256MatchesRfc4231) {
  std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(hex(hmac_sha256(bytes_of(key), bytes_of(data))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(KnownAnswers, HkdfSha256MatchesRfc5869) {
  struct Case {
    const char* name;
    std::string salt, info;
    size_t length;
    const char* okm;
  };
  // Both lengths are 42, which is not a multiple of the 32-byte hash: the output takes one full
  // block and 10 bytes of a second. The second case also covers an empty salt and info.
  const Case cases[] = {
      {"A.1", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.3", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const Bytes ikm(22, 0x0b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.length);
    hkdf_sha256(out, from_hex(c.salt), ikm, from_hex(c.info));
    EXPECT_EQ(hex(out), c.okm);
  }
}

TEST(Hex, WritesLowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hex(Bytes{0x00, 0xff}), "00ff");
  EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hex(Bytes{}), "");
  Bytes every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  const std::string all = hex(every);  // 512 characters: the longest text decode takes
  EXPECT_EQ(all.size(), kMaxHexText);
  EXPECT_EQ(all.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(decode(all), every);
}

// The rows with a space, 0x or a plus sign are forms that number parsers such as strtoul accept;
// here each character has to be a digit. The 514-digit row can fail on length alone.
TEST(Hex, DecodesEvenLengthTextOfAtMost512DigitsOfEitherCase) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"00fF", Bytes{0x00, 0xff}},
      {"0aFf", Bytes{0x0a, 0xff}},
      {"DEADbeef", Bytes{0xde, 0xad, 0xbe, 0xef}},
      {std::string(512, 'A'), Bytes(256, 0xaa)},
      {std::string(514, 'a'), std::nullopt},  // too long, though even and hexadecimal
      {std::string(513, 'a'), std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text.substr(0, 16);
}

TEST(Pin, DrawsUniformlyAndKeepsLeadingZeros) {
  struct Row {
    std::deque<uint32_t> draws;
    const char* pin;
    size_t used;
  };
  // A draw counts only below 4,294,000,000, the largest multiple of 1,000,000 that fits in 32
  // bits, and the PIN is its remainder: 4,293,999,999 gives 999999. Keeping the 967,296 values
  // above it would make the PINs up to 967295 slightly more likely.
  const Row rows[] = {
      {{0}, "000000", 1},
      {{123}, "000123", 1},
      {{4'293'999'999u}, "999999", 1},
      {{4'294'000'000u, 7}, "000007", 2},  // above the last full block: drawn again
      {{4'294'967'295u, 4'294'000'001u, 100'000}, "100000", 3},
  };
  for (const Row& row : rows) {
    // The row is const and the source pops values, so it works on a copy. The counter shows that a
    // rejected value costs exactly one more draw.
    auto draws = row.draws;
    size_t used = 0;
    EXPECT_EQ(new_pin([&] {
                ++used;
                uint32_t v = draws.front();
                draws.pop_front();
                return v;
              }),
              row.pin);
    EXPECT_EQ(used, row.used);
  }
  // The default source is random, so only the length and the digits can be checked.
  std::string pin = new_pin();
  ASSERT_EQ(pin.size(), 6u);
  for (char c : pin) EXPECT_TRUE(c >= '0' && c <= '9');
}

TEST(Mac, FramesEveryPartWithItsLength) {
  const Key key = key_of(1);
  // Both splits join to the same text, abc. Without the length frames, ab + c and a + bc would
  // give one MAC.
  const Bytes a{'a', 'b'}, b{'c'}, joined_a{'a'}, joined_b{'b', 'c'};
  const Proof framed = mac(key, {a, b}).finish();
  EXPECT_NE(framed, mac(key, {joined_a, joined_b}).finish());
  // Each part is preceded by its length as 4 big-endian bytes. A change of this layout changes
  // every MAC made with it.
  const Bytes raw{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'};
  EXPECT_EQ(framed, hmac_sha256(key.bytes(), raw));
  EXPECT_TRUE(mac(key, {a, b}).verify(framed));
  // A correct MAC cut to 31 bytes must fail, so the length is part of the check.
  EXPECT_FALSE(mac(key, {a, b}).verify(std::span(framed).first(31)));
}

TEST(LoginProof, HoldsOnlyForTheSameRoleIdsAndBytes) {
  const Key key = key_of(3);
  const Bytes challenge(16, 0xc1), nonce(16, 0x4e);
  const Proof client = auth_mac(key, false, challenge, nonce, "pc-a", "pc-b");
  const Proof server = auth_mac(key, true, challenge, nonce, "pc-a", "pc-b");
  EXPECT_NE(client, server);
  struct Row {
    const char* name;
    bool server;
    Bytes challenge, nonce;
    const char *client_id, *server_id;
    Bytes mac;
    bool ok;
  };
  const Bytes c(client.begin(), client.end());
  // One valid client proof is checked with a single input changed per row, so a refusal points to
  // that input. The server word row shows that a client's proof cannot be returned as the
  // server's.
  const Row rows[] = {
      {"right", false, challenge, nonce, "pc-a", "pc-b", c, true},
      {"server word", true, challenge, nonce, "pc-a", "pc-b", c, false},
      {"swapped ids", false, challenge, nonce, "pc-b", "pc-a", c, false},
      {"other challenge", false, Bytes(16, 0), nonce, "pc-a", "pc-b", c, false},
      {"other nonce", false, challenge, Bytes(16, 0), "pc-a", "pc-b", c, false},
      {"31 bytes", false, challenge, nonce, "pc-a", "pc-b", Bytes(c.begin(), c.end() - 1), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(auth_ok(key, r.server, r.challenge, r.nonce, r.client_id, r.server_id, r.mac), r.ok)
        << r.name;
  }
  // The server proof holds under the server role, so the refusal in the table comes from the role
  // and not from a role that always fails.
  EXPECT_TRUE(auth_ok(key, true, challenge, nonce, "pc-a", "pc-b", server));
  EXPECT_FALSE(auth_ok(key_of(4), false, challenge, nonce, "pc-a", "pc-b", c));
}

TEST(MediaKey, IsHkdfOfThePairKeyWithTheNonceAsSalt) {
  const Key pair_key = key_of(9);
  const Bytes nonce(16, 0x42);
  auto k = media_key(pair_key, nonce);
  Bytes expected(32);
  hkdf_sha256(expected, nonce, pair_key.bytes(), bytes_of("quellora-media-v1"));
  EXPECT_EQ(Bytes(k.data(), k.data() + 32), expected);
  // Changing the nonce or the pair key alone changes the result, while the same inputs give the
  // same key again.
  EXPECT_FALSE(media_key(pair_key, Bytes(16, 0x43)) == k);
  EXPECT_FALSE(media_key(key_of(10), nonce) == k);
  EXPECT_TRUE(media_key(pair_key, nonce) == k);
  // Frozen: both nodes of a pairing must derive this very key.
  EXPECT_EQ(hex(std::span<const uint8_t>(k.data(), 32)),
            "7de02804f58df6b3362e49eb871765e7ac4f8f94ad6c590d25e01d628f4593e5");
}

}  // namespace
