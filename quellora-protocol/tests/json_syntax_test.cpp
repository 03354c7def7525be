// The reader's syntax: every error text with the byte where it stops, string
// escapes both ways, UTF-8, depth, and the layout of both writers.

#include <gtest/gtest.h>

#include <string>

#include "quellora_protocol/json.hpp"

namespace {

using namespace quellora_protocol;

// Folds success and failure into one string, so a table row can expect either.
std::string outcome(std::string_view text) {
  auto v = json::parse(text);
  return v ? "ok" : v.error();
}

TEST(JsonSyntax, ErrorTextsWithTheirPositions) {
  const struct {
    std::string_view text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 1 column 2"},  // stop on the line feed
      {"[1,\n", "EOF while parsing a value at line 1 column 4"},
      {"[1\n\n", "EOF while parsing a list at line 2 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,]", "expected value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"[1,\xc2\xa0 1]", "expected value at line 1 column 4"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\"a\n\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},  // columns count bytes
      {"{\r\n\"a\"\r\n:\r\n1\r\n,}", "trailing comma at line 5 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;
}

// Texts whose stop byte the conventions leave open: only the text is checked.
TEST(JsonSyntax, EscapeAndUnicodeErrors) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"\"\\u12\"", "EOF while parsing a string"},
      {"\"\\u12x4\"", "invalid escape"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape"},
      {"\"\\ud800", "EOF while parsing a string"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\xff\"", "invalid unicode code point"},
      {"\"\xc0\x80\"", "invalid unicode code point"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point"},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point"},  // beyond U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point"},          // cut short
      {"{\"k\xfe\":1}", "invalid unicode code point"},         // keys too
      {"\"\xe2\x82", "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.text);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
}

TEST(JsonSyntax, StringEscapesAreResolved) {
  // The pair d83d de00 joins into U+1F600, four UTF-8 bytes. The NUL case needs an explicit
  // length, since a plain literal would end at its first zero byte.
  const struct {
    std::string_view text;
    std::string_view content;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"\xc3\xa9 \xf0\x9f\x98\x80\"", "\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // error() is evaluated only when the assertion fails, because the macro skips the streamed
    // part on success.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->string, c.content) << c.text;
  }
}

TEST(JsonWriting, StringEscapes) {
  const struct {
    std::string_view content;
    const char* text;
  } cases[] = {
      {"\t\"\x1f", R"("\t\"\u001f")"},
      {"/\xc3\xa9\x7f", "\"/\xc3\xa9\x7f\""},
      {"\\\b\f\n\r", R"("\\\b\f\n\r")"},
      {std::string_view("\0\x01\x1e", 3), R"("\u0000\u0001\u001e")"},
      // Invalid UTF-8 is never written: each broken piece becomes one U+FFFD.
      {"a\xff\"b", "\"a\xef\xbf\xbd\\\"b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80x", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\""},
      {"\xf0\x9f\x98\x80\xc0\xaf", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.content);
    EXPECT_EQ(out, c.text);
  }
}

// Two levels give [[]] or {"a":{"a":1}}; an object needs a value at the core, a list does not.
std::string nested(int levels, char open, char close) {
  std::string inner;
  for (int i = 0; i < levels; ++i) inner += open == '[' ? "[" : "{\"a\":";
  inner += open == '[' ? "" : "1";
  for (int i = 0; i < levels; ++i) inner += close;
  return inner;
}

// The 128th opening bracket is refused. Each object level before it takes five bytes, so its brace
// is byte 127 * 5 + 1 = 636.
TEST(JsonSyntax, DepthLimit) {
  EXPECT_EQ(outcome(nested(127, '[', ']')), "ok");
  EXPECT_EQ(outcome(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome(nested(127, '{', '}')), "ok");
  EXPECT_EQ(outcome(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
}

// begin and end are zero-based byte offsets, and end is the value's last byte, not one past it:
// after the leading space the object runs from 1 to its closing brace at 31.
TEST(JsonSyntax, TreeKeepsOrderRepeatsAndPlaces) {
  auto v = json::parse(" {\"b\":1,\"a\":[true,null],\"b\":\"x\"}");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object.size(), 3u);
  EXPECT_EQ(v->object[0].key, "b");
  EXPECT_EQ(v->object[2].value.string, "x");
  // With a repeated key, find returns the first entry, here 1 rather than "x".
  EXPECT_EQ(v->find("b")->unsigned_int, 1u);
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(v->begin, 1u);
  EXPECT_EQ(v->end, 31u);
  const auto& list = v->object[1].value;
  EXPECT_EQ(list.begin, 12u);
  EXPECT_EQ(list.end, 22u);
  // null fills bytes 18 to 21, and the list closes at 22.
  EXPECT_EQ(list.array[1].end, 21u);
}

// Empty lists and objects stay on one line when indented, and no line feed follows the last byte.
TEST(JsonWriting, CompactAndIndentedLayout) {
  auto v = json::parse(R"({"a":[],"b":{},"c":[1,{"d":null,"e":-2.5}],"f":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":[],"b":{},"c":[1,{"d":null,"e":-2.5}],"f":"x"})");
  EXPECT_EQ(json::write(*v, true),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": -2.5\n"
            "    }\n"
            "  ],\n"
            "  \"f\": \"x\"\n"
            "}");
  EXPECT_EQ(json::write(*json::parse("[]"), true), "[]");
  EXPECT_EQ(json::write(*json::parse("7"), true), "7");
}

TEST(JsonDescribe, UnexpectedValuesAreNamed) {
  const struct {
    std::string_view text;
    const char* description;
  } cases[] = {
      {"true", "boolean `true`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"80.0", "floating point `80.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e20", "floating point `1e+20`"},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
      {R"("a\"\\\n\r\t\u0000\u0001\u007f\u0085é")",
       "string \"a\\\"\\\\\\n\\r\\t\\0\\u{1}\\u{7f}\\u{85}\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::describe(*json::parse(c.text)), c.description);
}

}  // namespace
