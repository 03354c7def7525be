/*
 * Runs the pairing exchange between two in-process sides, A and B, and checks both its good and
 * its refused endings. Each side starts, finishes with the other's message, and then checks the
 * other's confirmation. Malformed messages are refused when finishing, while a PIN or id mismatch
 * shows up only at the confirmation. A last test fixes the scalars so that every byte of the
 * pairing can be compared.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "constants.hpp"
#include "quellora_pair/pair.hpp"

namespace {

using namespace quellora_pair;

// Each side ends with either a key or an error text; the other member keeps its default.
struct Outcome {
  std::string a_error, b_error;
  std::optional<Key> a_key, b_key;
};

// The whole exchange as the two nodes run it, each with its own PIN and ids.
Outcome pair_up(std::string_view pin_a, std::string_view pin_b, std::string_view a_ids_first = "A",
                std::string_view a_ids_second = "B", std::string_view b_ids_first = "A",
                std::string_view b_ids_second = "B") {
  Outcome out;
  auto a = Exchange::start(pin_a, a_ids_first, a_ids_second, true);
  auto b = Exchange::start(pin_b, b_ids_first, b_ids_second, false);
  auto b_shared = std::move(b.exchange).finish(a.message);
  EXPECT_TRUE(b_shared) << b_shared.error();
  // The confirmation has to be taken before check_their_confirm, which consumes the Shared and
  // moves the key out of it.
  const Proof cb = b_shared->my_confirm();
  auto a_shared = std::move(a.exchange).finish(b.message);
  EXPECT_TRUE(a_shared) << a_shared.error();
  const Proof ca = a_shared->my_confirm();
  auto ak = std::move(*a_shared).check_their_confirm(cb);
  auto bk = std::move(*b_shared).check_their_confirm(ca);
  if (ak)
    out.a_key = *ak;
  else
    out.a_error = ak.error();
  if (bk)
    out.b_key = *bk;
  else
    out.b_error = bk.error();
  return out;
}

TEST(Spake2, BothSidesDeriveOnePairKeyFromTheRightPin) {
  auto o = pair_up("012345", "012345");
  ASSERT_TRUE(o.a_key && o.b_key);
  EXPECT_EQ(*o.a_key, *o.b_key);
  auto again = pair_up("012345", "012345");
  ASSERT_TRUE(again.a_key);
  EXPECT_FALSE(*again.a_key == *o.a_key);  // fresh randomness, fresh key
}

TEST(Spake2, AWrongPinOrSwappedIdsEndInPinSalah) {
  struct Row {
    const char* name;
    Outcome o;
  };
  // In each row both finish calls succeed, since the elements are valid points. The PIN and the
  // ids go into the hashed transcript, so the sides hold different keys and neither accepts the
  // other's confirmation. In the last row only B's second id differs, yet both sides fail.
  Row rows[] = {
      {"wrong PIN", pair_up("012345", "012346")},
      {"swapped ids", pair_up("111111", "111111", "A", "B", "B", "A")},
      {"other id", pair_up("111111", "111111", "A", "B", "A", "C")},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.o.a_error, "PIN salah") << r.name;
    EXPECT_EQ(r.o.b_error, "PIN salah") << r.name;
  }
}

// The confirmation covers a word for the side that made it. B expects the MAC with A's word, so
// its own MAC does not match although the key is the same.
TEST(Spake2, OwnConfirmationFedBackIsRefused) {
  auto a = Exchange::start("1", "A", "B", true);
  auto b = Exchange::start("1", "A", "B", false);
  auto shared = std::move(b.exchange).finish(a.message);
  ASSERT_TRUE(shared);
  Proof own = shared->my_confirm();
  EXPECT_EQ(std::move(*shared).check_their_confirm(own).error(), "PIN salah");
}

// The sum is still a canonical point on the curve, so this input tests the subgroup check by
// itself. The + 1 skips the side byte.
Bytes point_plus_torsion(const Message& valid) {
  // An order-8 point; adding it leaves the prime-order subgroup.
  auto t = decode("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05").value();
  Bytes out(32);
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), valid.data() + 1, t.data()), 0);
  return out;
}

Bytes off_curve() {
  // The first small y whose point is not on the curve.
  for (uint8_t y = 2;; ++y) {
    Bytes enc(32);
    enc[0] = y;
    Bytes r(32);
    if (crypto_core_ed25519_add(r.data(), enc.data(), enc.data()) != 0) return enc;
  }
}

TEST(Spake2, RefusesEveryMalformedMessageByName) {
  // The rows are fed to side A, which expects B's side byte; a B message gets past that check.
  const auto valid = Exchange::start("1", "A", "B", false).message;  // a B message
  auto with = [](uint8_t side, const Bytes& element) {
    Bytes m{side};
    m.insert(m.end(), element.begin(), element.end());
    return m;
  };
  struct Row {
    const char* name;
    // Takes the message of the exchange under test, because the reflected rows must send back that
    // very element and each run draws a new one.
    std::function<Bytes(const Message& own)> message;
    const char* error;
  };
  // The rows follow the order of the checks in finish: length, side byte, then element. A plain
  // reflection stops at the side byte 0x41; with 0x42 in its place it reaches the comparison with
  // the own element.
  const Row rows[] = {
      {"32 bytes", [&](auto&) { return Bytes(valid.begin(), valid.end() - 1); }, "WrongLength"},
      {"34 bytes", [&](auto&) { return with(0x42, Bytes(33, 1)); }, "WrongLength"},
      {"empty", [&](auto&) { return Bytes{}; }, "WrongLength"},
      {"own side byte", [&](auto&) { return with(0x41, Bytes(valid.begin() + 1, valid.end())); },
       "BadSide"},
      {"reflected", [&](const Message& own) { return Bytes(own.begin(), own.end()); }, "BadSide"},
      {"reflected with the other side byte",
       [&](const Message& own) { return with(0x42, Bytes(own.begin() + 1, own.end())); },
       "CorruptMessage"},
      {"identity", [&](auto&) { return with(0x42, decode("01" + std::string(62, '0')).value()); },
       "CorruptMessage"},
      {"order 4", [&](auto&) { return with(0x42, Bytes(32, 0)); }, "CorruptMessage"},
      {"torsion component", [&](auto&) { return with(0x42, point_plus_torsion(valid)); },
       "CorruptMessage"},
      {"non-canonical",
       [&](auto&) { return with(0x42, decode("ee" + std::string(60, 'f') + "7f").value()); },
       "CorruptMessage"},
      {"off the curve", [&](auto&) { return with(0x42, off_curve()); }, "CorruptMessage"},
  };
  for (const Row& r : rows) {
    // finish consumes the exchange, so each row needs a new one.
    auto a = Exchange::start("1", "A", "B", true);
    auto result = std::move(a.exchange).finish(r.message(a.message));
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error(), std::string("pesan pairing tidak sah: ") + r.error) << r.name;
  }
}

TEST(Spake2, MessagesCarryTheSideByteAndAGroupElement) {
  auto a = Exchange::start("000000", "A", "B", true);
  auto b = Exchange::start("000000", "A", "B", false);
  EXPECT_EQ(a.message[0], 0x41);
  EXPECT_EQ(b.message[0], 0x42);
  // The element starts after the side byte. The peer's finish makes this same validity check, so a
  // failure here would break every pairing.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(a.message.data() + 1), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(b.message.data() + 1), 1);
  // M and N are points of the prime-order subgroup.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(constants::kM.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(constants::kN.data()), 1);
}

// Fixed scalars freeze the whole pairing: a build that changes any constant
// or step of it would no longer pair with nodes already in use.
TEST(Spake2, FrozenVectorForTheWholePairing) {
  Scalar x, y;
  Bytes wide(64);
  // Hashing one letter and reducing it gives a fixed, valid scalar, in place of the random one
  // that start draws.
  crypto_hash_sha512(wide.data(), bytes_of("x").data(), 1);
  crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
  crypto_hash_sha512(wide.data(), bytes_of("y").data(), 1);
  crypto_core_ed25519_scalar_reduce(y.data(), wide.data());
  auto a = Exchange::start_with_scalar("482913", "node-a", "node-b", true, x);
  auto b = Exchange::start_with_scalar("482913", "node-a", "node-b", false, y);
  auto bs = std::move(b.exchange).finish(a.message);
  auto as = std::move(a.exchange).finish(b.message);
  ASSERT_TRUE(as && bs);
  const Proof ca = as->my_confirm(), cb = bs->my_confirm();
  auto key = std::move(*as).check_their_confirm(cb);
  ASSERT_TRUE(key);
  ASSERT_TRUE(std::move(*bs).check_their_confirm(ca));
  // 66 digits: the side byte 41 or 42, then the 32-byte element.
  EXPECT_EQ(hex(a.message), "414c6c4fe3c1aa6853813e55ec8fe5751066b4ae2810a12502c69c49cd184ae53d");
  EXPECT_EQ(hex(b.message), "427525704d78a795a16e68b89f7e2cc01fbce610b6639a9cce380267c4554df7a4");
  EXPECT_EQ(hex(ca), "195745912d93d2a79b550172f25adf8d6b6234c978bf16f75e8e902c82dc08a4");
  EXPECT_EQ(hex(cb), "41ede06f8f64772461e50bafd8ea7a9e432db2ed68161d3d8f5e42e3e78271e6");
  EXPECT_EQ(hex(key->bytes()), "17888d2271d9733007e36927a1d0d184ef7d52b864672944e4fa0e8d650882d5");
}

}  // namespace
