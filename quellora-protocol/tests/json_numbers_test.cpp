// How numbers are written and read: the float format at each width, the
// round trip over random bit patterns, and the kinds a number reads as.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "quellora_protocol/json.hpp"
#include "quellora_protocol/record.hpp"

namespace {

using namespace quellora_protocol;

std::string text_of(double v) {
  std::string out;
  json::append_number(out, v);
  return out;
}

// A separate overload keeps the float's own width: widened to double, 0.1f would be written as
// 0.10000000149011612.
std::string text_of(float v) {
  std::string out;
  json::append_number(out, v);
  return out;
}

// Plain digits hold from 1e-5 up to 1e15 here; 1e-6 and 1e16 already take an exponent, written
// with a plus sign when positive. A whole value in plain digits keeps .0, and NaN and the
// infinities become null because JSON has no number for them.
TEST(NumberWriting, SixtyFourBitFloats) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {30.0, "30.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.00125, "0.00125"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e20, "2.5e+20"},
      {123456789.125, "123456789.125"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
}

// The limits differ from those for double: 0.000001f stays plain where the double gives 1e-6, and
// 1e13f already takes an exponent while the double 1e15 does not.
TEST(NumberWriting, ThirtyTwoBitFloatsAtTheirOwnWidth) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {30.0f, "30.0"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {95.25f, "95.25"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
}

// Written and read back, every finite value comes back bit for bit, at both
// widths; a fixed seed keeps the run repeatable.
TEST(NumberWriting, RandomBitPatternsReadBackExactly) {
  std::mt19937_64 random(20240611);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto bits = random();
    const double d = std::bit_cast<double>(bits);
    // The float takes the upper half of the same draw, so one draw serves both widths.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32));
    // NaN and infinity are written as null and cannot come back, so patterns with all exponent
    // bits set are skipped.
    if (std::isfinite(d)) {
      const std::string text = text_of(d);
      auto back = read_value<double>(json::parse(text).value());
      ASSERT_TRUE(back) << text;
      // Compared as bits, because == would take -0.0 for 0.0.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << text;
      ++checked;
    }
    if (std::isfinite(f)) {
      const std::string text = text_of(f);
      auto back = read_value<float>(json::parse(text).value());
      ASSERT_TRUE(back) << text;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
      ++checked;
    }
  }
  // About 1 in 2048 doubles and 1 in 256 floats are not finite, some 88 of the 40000 patterns, so
  // a count near 39900 is expected; the bound catches a loop that skips too much.
  EXPECT_GT(checked, 35000);
}

// Whole numbers stay exact up to 2^64-1 and down to -2^63; one step beyond either they turn real.
// -0 is real so that its sign survives, and a point or exponent makes a number real even when its
// value is whole.
TEST(NumberReading, KindsOfNumbers) {
  using K = json::Value::Kind;
  const struct {
    const char* text;
    K kind;
  } cases[] = {
      {"0", K::unsigned_int},
      {"18446744073709551615", K::unsigned_int},
      {"18446744073709551616", K::real},
      {"-1", K::signed_int},
      {"-9223372036854775808", K::signed_int},
      {"-9223372036854775809", K::real},
      {"-0", K::real},
      {"1.0", K::real},
      {"1e2", K::real},
      {"1E+2", K::real},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
  }
  EXPECT_TRUE(std::signbit(json::parse("-0")->real));
  EXPECT_EQ(json::parse("-9223372036854775808")->signed_int,
            std::numeric_limits<std::int64_t>::min());
}

TEST(NumberReading, OverflowIsAnErrorAndUnderflowIsZero) {
  // The first 19 characters are the message itself; what follows it is not checked.
  EXPECT_EQ(json::parse("1e400").error().substr(0, 19), "number out of range");
  EXPECT_EQ(json::parse("-1.5e99999999999999999999").error().substr(0, 19), "number out of range");
  // A zero mantissa stays zero under a huge exponent, so 0e999 is no overflow.
  for (const char* zero : {"0e999", "1e-400", "0.0e99999"}) {
    auto v = json::parse(zero);
    ASSERT_TRUE(v) << zero;
    EXPECT_EQ(v->real, 0.0) << zero;
  }
  EXPECT_TRUE(std::signbit(json::parse("-1e-400")->real));
}

TEST(NumberReading, FloatFieldsTakeAnyNumberAndStayFinite) {
  EXPECT_EQ(read_value<double>(*json::parse("3")), 3.0);
  EXPECT_EQ(read_value<double>(*json::parse("-7")), -7.0);
  EXPECT_EQ(read_value<float>(*json::parse("0.1")), 0.1f);
  // 2^64-1 has no exact float and rounds to 2^64.
  EXPECT_EQ(read_value<float>(*json::parse("18446744073709551615")), 1.8446744e19f);
  // Beyond the f32 range the value is the largest float, never infinity, so
  // that it writes back as a number.
  EXPECT_EQ(read_value<float>(*json::parse("1e300")), std::numeric_limits<float>::max());
  EXPECT_EQ(read_value<float>(*json::parse("-1e300")), -std::numeric_limits<float>::max());
  EXPECT_EQ(read_value<float>(*json::parse("\"1\"")).error(),
            "invalid type: string \"1\", expected f32");
}

}  // namespace
