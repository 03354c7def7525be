// The JSON writer: compact and indented layout, string escapes, and floats as
// the shortest digits at their own width in our plain or exponent notation.
// Never printf or iostreams: a locale with a decimal comma must not change a
// byte.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "quellora_protocol/json.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora_protocol::json {

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value. `lo`
// and `hi` are the decimal exponents written in plain notation.
template <class F>
void append_float(std::string& out, F value, int lo, int hi) {
  // JSON has no way to write infinity or NaN. The null that stands in for them won't read back as
  // a number: read_f64 and read_f32 refuse it.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is written apart from the digit layout, with its sign; the parser gives "-0.0" back as a
  // negative zero.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same F. The type
  // matters: 0.1 as a float gives one digit, but widened to double it would give many.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e-07"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // The sign is taken off by hand because from_chars doesn't accept a leading plus.
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  const int k = static_cast<int>(digits.size());
  if (exponent >= lo && exponent <= hi) {
    // All digits stand before the point: digits "12" with exponent 3 get 3 - 2 + 1 = 2 zeros,
    // "1200.0". The ".0" makes the parser read a real again and not an integer.
    if (exponent >= k - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - k + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      // The point falls inside the digits: "125" with exponent 1 splits after two digits into
      // "12.5".
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      // Below one, the zeros after the point number one less than the negated exponent: "125" with
      // exponent -3 gives "0.00125".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside the plain range the exponent always has a sign and no padding: 1.25e-07 becomes
  // "1.25e-7", and the double 1e16 becomes "1e+16".
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void append_integer(std::string& out, auto value) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars can't run out of
  // room. It writes no terminator, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

// Plain from 1e-5 up to 1e15, both included: 0.00001 stays plain and 0.000001 becomes "1e-6".
void append_number(std::string& out, double value) { append_float(out, value, -5, 15); }

// Floats have their own limits, 1e-6 and 1e12, so the same number can be laid out differently at
// the two widths.
void append_number(std::string& out, float value) { append_float(out, value, -6, 12); }

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Whatever reaches the writer, it never writes invalid UTF-8: a reader
      // (and the WebSocket layer) would refuse the whole message.
      const auto piece = quellora_text::utf8::piece_at(text, i);
      if (piece.valid) {
        out.append(text.substr(i, piece.size));
      } else {
        out += quellora_text::utf8::replacement;
      }
      // The loop adds the last step itself. A piece must be at least one byte long, or the loop
      // would not advance.
      i += piece.size - 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string describe(const Value& value) {
  std::string out;
  switch (value.kind) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int:
      out = "integer `";
      append_integer(out, value.unsigned_int);
      out += '`';
      return out;
    case Value::Kind::signed_int:
      out = "integer `";
      append_integer(out, value.signed_int);
      out += '`';
      return out;
    case Value::Kind::real:
      out = "floating point `";
      append_number(out, value.real);
      out += '`';
      return out;
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
    case Value::Kind::string:
      break;
  }
  // A string as a debugging text shows it: quotes and backslashes escaped,
  // control characters named.
  static constexpr char hex[] = "0123456789abcdef";
  out = "string \"";
  const std::string& s = value.string;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // 0x100 is above any byte value, so it can stand for "no code to write".
    unsigned code = 0x100;  // none
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(s[++i]);
    } else {
      out += static_cast<char>(c);
    }
    if (code != 0x100) {
      out += "\\u{";
      if (code >= 0x10) out += hex[code >> 4];
      out += hex[code & 0xF];
      out += '}';
    }
  }
  out += '"';
  return out;
}

Writer::Writer(bool indented) : indented_(indented) { out_.reserve(128); }

// Called before every value to place the separator. has_items_ has one flag per open container,
// true once it holds something. After a key nothing is due, as key has already written the comma
// and indent; at the top level the stack is empty and nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indented_) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
}

void Writer::open(char bracket) {
  // Must come before the push: the comma and indent belong to the container around this one.
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  // Popped before indenting, so the bracket lines up with the level outside. An empty container
  // stays on one line, "{}" or "[]". Calling this with nothing open is not allowed, as back()
  // needs an element.
  has_items_.pop_back();
  if (indented_ && had_items) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// Needs an open object and must be followed by exactly one value. The flag it sets keeps that
// value from adding a comma of its own.
void Writer::key(std::string_view name) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indented_) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  append_string(out_, name);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::number(double value) {
  before_value();
  append_number(out_, value);
}

// Kept apart from the double overload so that a float is written with its own shortest digits and
// limits.
void Writer::number(float value) {
  before_value();
  append_number(out_, value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

std::string write(const Value& value, bool indented) {
  Writer w(indented);
  detail::write_tree(w, value);
  return w.take();
}

}  // namespace quellora_protocol::json

namespace quellora_protocol::detail {

// Walks the tree depth first, recursing once per nesting level. Members go out in stored order,
// repeated keys included.
void write_tree(json::Writer& w, const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::null:
      w.null();
      break;
    case K::boolean:
      w.boolean(v.boolean);
      break;
    case K::unsigned_int:
      w.integer(v.unsigned_int);
      break;
    case K::signed_int:
      w.integer(v.signed_int);
      break;
    case K::real:
      // Written from the double, not from the kept source text, so a parsed 1e2 comes out as 100.0
      // and 1.50 as 1.5.
      w.number(v.real);
      break;
    case K::string:
      w.string(v.string);
      break;
    case K::array:
      w.begin_array();
      for (const auto& e : v.array) write_tree(w, e);
      w.end_array();
      break;
    case K::object:
      w.begin_object();
      for (const auto& m : v.object) {
        w.key(m.key);
        write_tree(w, m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace quellora_protocol::detail
