/*
 * Checks that well-formed text passes unchanged and that broken bytes become U+FFFD (ef bf bd).
 */
#include <gtest/gtest.h>

#include "utf8.hpp"

namespace {

TEST(ValidUtf8, ReplacesBrokenSequences) {
  using quellora_capture::valid_utf8;
  EXPECT_EQ(valid_utf8("plain"), "plain");
  EXPECT_EQ(valid_utf8("caf\xc3\xa9 \xf0\x9f\x8e\xae"), "caf\xc3\xa9 \xf0\x9f\x8e\xae");
  EXPECT_EQ(valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(valid_utf8("\xc3"), "\xef\xbf\xbd");                                  // cut short
  EXPECT_EQ(valid_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  // One replacement for each byte, not one for the whole sequence.
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  // Latin-1 e9 is U+00E9, two bytes in UTF-8.
  EXPECT_EQ(quellora_capture::latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
}

}  // namespace
