/*
 * Pins the UTF-8 helpers to exact bytes: repair and validity, encoding from code points and
 * Latin-1, and cutting to a byte limit, plus the ASCII trim. The larger tests keep each input
 * beside its wanted result and loop over the rows, labelling a failure with the row's name or
 * limit.
 */
#include "quellora_text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quellora_text/ascii.hpp"

namespace {

namespace utf8 = quellora_text::utf8;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A text is valid exactly when repair leaves it as it is.
TEST(Utf8, ValidAndRepairTable) {
  // How many marks a broken sequence yields depends on where it breaks. E2 82 is a sound start of
  // a character, so it gives one; in E0 80 AF the second byte already rules out E0, so each of the
  // three bytes gives its own.
  struct Case {
    const char* name;
    std::string in;
    std::string repaired;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "plain ascii", "plain ascii"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"mixed", "caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", R, R},
      {"stray byte", "a\xFFz", "a" + R + "z"},
      {"stray bytes at the end", "ok\xFF\xFE", "ok" + R + R},
      {"lone continuation", "\x80", R},
      {"two-byte cut short", "\xC3", R},
      // The start of a character that breaks off is one U+FFFD, whatever its length.
      {"three-byte cut short", "\xE2\x82", R},
      {"three-byte broken", "\xE2\x82x", R + "x"},
      {"four-byte cut short", "\xF0\x9F\x98", R},
      {"four-byte broken by a lead", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
      // Bytes that cannot start any character each become one U+FFFD.
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::repair(c.in), c.repaired) << c.name;
    EXPECT_EQ(utf8::valid(c.in), c.in == c.repaired) << c.name;
    // One pass must be enough: the repaired text is itself valid.
    EXPECT_TRUE(utf8::valid(utf8::repair(c.in))) << c.name;
  }
}

TEST(Utf8, EncodesCodePointsAndLatin1) {
  std::string out;
  // One code point for each encoded length from 1 to 4 bytes, then the highest one there is.
  for (char32_t cp : {U'\x41', U'\xE9', U'\x20AC', U'\x1F600', U'\x10FFFF'}) utf8::append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(utf8::from_latin1("caf\xE9"), "caf\xC3\xA9");
  // 7F is the last value that stays a single byte. From 80 on two are needed: FF splits into its
  // top two bits (C3) and low six bits (BF).
  EXPECT_EQ(utf8::from_latin1("\x7F\x80\xFF"), "\x7F\xC2\x80\xC3\xBF");
}

TEST(Utf8, CutsOnlyBetweenCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  // Characters end at bytes 1, 3, 6 and 10, so a limit between two ends falls back to the lower
  // one: 5 keeps 3 bytes and 9 keeps 6.
  struct Case {
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xC3\xA9"},
      {5, "a\xC3\xA9"},
      {6, "a\xC3\xA9\xE2\x82\xAC"},
      {9, "a\xC3\xA9\xE2\x82\xAC"},
      {10, text},
      {64, text},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::cut(text, c.max), c.want) << c.max;
}

TEST(Ascii, TrimsWhiteSpaceOnly) {
  EXPECT_EQ(quellora_text::trim(" \t\r\n\f\vpc 1\n"), "pc 1");
  EXPECT_EQ(quellora_text::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
  EXPECT_EQ(quellora_text::trim(" \n "), "");
}

}  // namespace
