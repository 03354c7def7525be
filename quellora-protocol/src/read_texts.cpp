// The reader's texts for values, and the readers of single field values that
// the generic record reader calls.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "quellora_protocol/record.hpp"

namespace quellora_protocol::detail {

namespace {

// Turns parsed Values into the plain types of record fields, and words the errors for those that
// don't fit. The readers test the value's kind, then its range or name, and end in fail otherwise,
// which throws ReadError with the text and the offset of the value's last byte. The integer
// readers refuse reals, while the float readers take integers as well. read_message catches the
// error and returns its text without a position.
std::string integer_text(const json::Value& v) {
  return v.kind == json::Value::Kind::signed_int ? std::to_string(v.signed_int)
                                                 : std::to_string(v.unsigned_int);
}

// For a value of the right kind but out of range, hence "invalid value"; a wrong kind goes through
// invalid_type instead.
[[noreturn]] void invalid_integer(const json::Value& v, std::string_view expecting) {
  fail("invalid value: integer `" + integer_text(v) + "`, expected " + std::string(expecting),
       v.end);
}

// Keeps a narrowed float finite: a double beyond the float range becomes the
// largest float of its sign.
float narrow(double d) {
  // Compared as doubles, where the float limit is exact. The check must come before the cast,
  // which is undefined for a value outside the float range; 1e39 gives the largest float.
  constexpr double max = std::numeric_limits<float>::max();
  if (d > max) return std::numeric_limits<float>::max();
  if (d < -max) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

}  // namespace

void fail(std::string text, std::size_t at) { throw ReadError{std::move(text), at}; }

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_type(const json::Value& value, std::string_view expecting) {
  return "invalid type: " + json::describe(value) + ", expected " + std::string(expecting);
}

std::string invalid_length(std::size_t count, std::string_view expecting) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expecting);
}

std::string in_sequence(std::size_t count) {
  return count == 1 ? "1 element in sequence" : std::to_string(count) + " elements in sequence";
}

std::string array_text(std::string_view record, std::string_view kind, std::size_t count) {
  // An empty `kind` means a plain record. Record R with kind K and one element gives "struct
  // variant R::K with 1 element".
  std::string out = kind.empty()
                        ? "struct " + std::string(record)
                        : "struct variant " + std::string(record) + "::" + std::string(kind);
  out += count == 1 ? " with 1 element" : " with " + std::to_string(count) + " elements";
  return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(got) + "`, expected ";
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three become "one of `a`, `b`, `c`".
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

void read_bool(const json::Value& v, bool& out) {
  if (v.kind != json::Value::Kind::boolean) fail(invalid_type(v, "a boolean"), v.end);
  out = v.boolean;
}

void read_string(const json::Value& v, std::string& out) {
  if (!v.is_string()) fail(invalid_type(v, "a string"), v.end);
  out = v.string;
}

std::uint64_t read_unsigned(const json::Value& v, std::uint64_t max, std::string_view name) {
  if (v.kind == json::Value::Kind::unsigned_int) {
    // With a `max` of 255, the number 256 fails as "invalid value: integer `256`", so a caller may
    // narrow the result to the type that `max` belongs to.
    if (v.unsigned_int > max) invalid_integer(v, name);
    return v.unsigned_int;
  }
  // The parser uses signed_int only for numbers below zero, so no bound needs testing. A real such
  // as 1.0, or "-0", fails below as a wrong type.
  if (v.kind == json::Value::Kind::signed_int) invalid_integer(v, name);
  fail(invalid_type(v, name), v.end);
}

std::int64_t read_signed(const json::Value& v, std::int64_t min, std::int64_t max,
                         std::string_view name) {
  if (v.kind == json::Value::Kind::unsigned_int) {
    // Compared as unsigned so that a number above the signed range can't wrap to a negative one
    // and pass. `max` must not be negative, or the cast would turn it into a huge limit.
    if (v.unsigned_int > static_cast<std::uint64_t>(max)) invalid_integer(v, name);
    return static_cast<std::int64_t>(v.unsigned_int);
  }
  if (v.kind == json::Value::Kind::signed_int) {
    if (v.signed_int < min || v.signed_int > max) invalid_integer(v, name);
    return v.signed_int;
  }
  fail(invalid_type(v, name), v.end);
}

double read_f64(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::unsigned_int:
      return static_cast<double>(v.unsigned_int);
    case json::Value::Kind::signed_int:
      return static_cast<double>(v.signed_int);
    case json::Value::Kind::real:
      return v.real;
    default:
      fail(invalid_type(v, "f64"), v.end);
  }
}

float read_f32(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::unsigned_int:
      // Straight from the integer to float, so this too is rounded only once.
      return static_cast<float>(v.unsigned_int);
    case json::Value::Kind::signed_int:
      return static_cast<float>(v.signed_int);
    case json::Value::Kind::real: {
      // Rounded once, from the number's own text, so that the shortest f32
      // digits read back to the same f32.
      if (!v.string.empty()) {
        float f = 0;
        const auto* first = v.string.data();
        const auto* last = first + v.string.size();
        const auto res = std::from_chars(first, last, f);
        // A number out of float range falls through to the double: 1e39 becomes the largest float
        // and 1e-50 becomes zero. So does a real that carries no text.
        if (res.ec == std::errc{} && std::isfinite(f)) return f;
      }
      return narrow(v.real);
    }
    default:
      fail(invalid_type(v, "f32"), v.end);
  }
}

std::size_t read_enum(const json::Value& v, std::span<const std::string_view> names) {
  const json::Value* name = nullptr;
  const json::Value* unit = nullptr;
  if (v.is_string()) {
    name = &v;
  } else if (v.is_object()) {
    // Two spellings are accepted: the bare name, or an object whose single key is the name and
    // whose value is null or an empty object.
    if (v.object.size() != 1) fail("invalid value: map, expected map with a single key", v.end);
    unit = &v.object.front().value;
  } else {
    fail(invalid_type(v, "string or map"), v.end);
  }
  const std::string& text = name != nullptr ? name->string : v.object.front().key;
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) index = i;
  }
  // The name is checked before the value beside it, so an unknown name is reported even when that
  // value is wrong as well.
  if (index == names.size()) fail(unknown_variant(text, names), v.end);
  if (unit != nullptr && !unit->is_null() && !(unit->is_object() && unit->object.empty())) {
    fail(invalid_type(*unit, "unit"), unit->end);
  }
  return index;
}

std::size_t read_tag(const json::Value& v, std::span<const std::string_view> names, Route route) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == v.string) return i;
    }
    fail(unknown_variant(v.string, names), v.end);
  }
  // A number is taken as an index into `names` only on the held route. With three names, 2 picks
  // the last and 3 fails with "variant index 0 <= i < 3"; a negative number is a wrong type.
  if (route == Route::held && v.kind == json::Value::Kind::unsigned_int) {
    if (v.unsigned_int >= names.size()) {
      invalid_integer(v, "variant index 0 <= i < " + std::to_string(names.size()));
    }
    return static_cast<std::size_t>(v.unsigned_int);
  }
  fail(invalid_type(v, "variant identifier"), v.end);
}

}  // namespace quellora_protocol::detail
