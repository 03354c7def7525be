#pragma once

// The JSON value tree, its reader and its writer. The reader keeps members in
// text order with repeated keys, remembers where each value stands in the
// text, checks UTF-8 and gives the exact error texts of the JSON conventions;
// the writer lays out compact or indented text with our own number format.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quellora_protocol/expected.hpp"

namespace quellora_protocol::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_int,
    signed_int,
    real,
    string,
    array,
    object
  };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;  // integers without fraction or exponent that fit u64
  std::int64_t signed_int = 0;     // negative integers that fit i64
  double real = 0.0;               // every other number ("-0" included)
  std::string string;              // a string's content; for a real, its number text
  std::vector<Value> array;
  std::vector<Member> object;  // members in text order, repeated keys kept
  std::size_t begin = 0;       // offset of the value's first byte in the text
  std::size_t end = 0;         // offset of the value's last byte in the text

  bool is_null() const { return kind == Kind::null; }
  bool is_string() const { return kind == Kind::string; }
  bool is_array() const { return kind == Kind::array; }
  bool is_object() const { return kind == Kind::object; }
  bool is_number() const {
    return kind == Kind::unsigned_int || kind == Kind::signed_int || kind == Kind::real;
  }
  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
  // The number as a double (integers converted), 0 for any other kind.
  double number() const;
};

struct Member {
  std::string key;  // escapes resolved
  Value value;
};

// Reads exactly one JSON value with optional whitespace around it. Errors are
// the reader's texts with the position suffix, e.g. "trailing comma at line 1
// column 4".
std::expected<Value, std::string> parse(std::string_view text);

// " at line L column C" for the byte at `offset` (counted from 0): L is 1 plus
// the line feeds before it, C the bytes from the line's start up to and
// including it. An offset past the text stands for its last byte; for an empty
// text C is 0.
std::string position_suffix(std::string_view text, std::size_t offset);

// Writes a value tree, compact or indented by two spaces. Reals are written as
// 64-bit floats.
std::string write(const Value& value, bool indented = false);

// Appends a JSON string with the writer's escapes.
void append_string(std::string& out, std::string_view text);
// Appends a float in the writer's number form at its own width; null when it
// is not finite.
void append_number(std::string& out, double value);
void append_number(std::string& out, float value);

// How a value is named in an error text: "integer `-1`", "string \"a\"",
// "floating point `1e+20`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& value);

// Builds JSON text token by token, compact or indented (two spaces per level,
// one element per line, ": " after a key, [] and {} when empty).
class Writer {
 public:
  explicit Writer(bool indented = false);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void integer(std::uint64_t value);
  void integer(std::int64_t value);
  void number(double value);
  void number(float value);
  void string(std::string_view value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  bool indented_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // per open container
};

}  // namespace quellora_protocol::json
