// The JSON reader: a recursive-descent parser that keeps members in text
// order, records where each value stands and gives the exact syntax texts.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "parser.hpp"
#include "quellora_protocol/json.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora_protocol::json {

namespace internal {

namespace {

// Turns JSON text into a tree of Value nodes in one forward pass over a single cursor, throwing
// SyntaxError at the first fault. parse_prefix starts at depth 0; value picks a branch by the
// first byte, and object and array call it back one level deeper. With a TopTag, the outermost
// container matches its tag as soon as that has been read, before any later text is looked at.
// parse works without a tag, allows only whitespace after the value, and turns the thrown offset
// into a line and column.
constexpr int max_depth = 127;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal number text that from_chars found out of range is too
// large (true) or too small (false): the decimal exponent of its first
// non-zero digit decides.
bool overflows(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long digits_before_point = 0;
  // The minimum marks that no non-zero digit has been seen; positions count up from 0, so it can't
  // clash with a real one.
  long long first_nonzero = std::numeric_limits<long long>::min();  // position, 0 = units
  long long position = 0;
  bool in_fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++digits_before_point;
    if (number[i] != '0' && first_nonzero == std::numeric_limits<long long>::min()) {
      first_nonzero = position;
    }
    // Positions run on across the decimal point, which itself takes none: in "0.05" the 5 has
    // position 2, and 1 - 1 - 2 gives the exponent -2.
    ++position;
  }
  // A mantissa of zeros alone is never too large, whatever its exponent says.
  if (first_nonzero == std::numeric_limits<long long>::min()) return false;
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // Growth stops once the exponent has reached a billion, so a very long exponent can't
      // overflow the long long; "1e99999999999" stays at 9999999999, which still gives the right
      // answer.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The first non-zero digit stands for 10^(digits_before_point - 1 - first_nonzero).
  return digits_before_point - 1 - first_nonzero + exponent > 0;
}

class Parser {
 public:
  // Both the text and the tag are only referred to, so they must outlive the parser. A null tag
  // means plain JSON.
  Parser(std::string_view text, TopTag* tag) : t_(text), tag_(tag) {}

  Value value(int depth);
  std::size_t pos() const { return p_; }

 private:
  [[noreturn]] static void error(std::string text, std::size_t at) {
    throw SyntaxError{std::move(text), at};
  }
  // no_byte lies past any text, so position_suffix pulls it back to the last byte.
  [[noreturn]] void eof(const char* text) const { error(text, no_byte); }
  bool at_end() const { return p_ >= t_.size(); }
  void ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }

  Value object(int depth);
  Value array(int depth);
  std::string string();
  void number(Value& v);
  void literal(std::string_view word);
  std::uint32_t hex4();
  void check_tag(const Value& v);

  std::string_view t_;
  std::size_t p_ = 0;
  TopTag* tag_;
};

// `depth` is the number of containers already open around this value. Scalars share the end offset
// set at the bottom, the last byte they used; containers return early because they set their own
// begin and end.
Value Parser::value(int depth) {
  ws();
  if (at_end()) eof("EOF while parsing a value");
  Value v;
  v.begin = p_;
  switch (t_[p_]) {
    case '{':
      return object(depth);
    case '[':
      return array(depth);
    case '"':
      v.kind = Value::Kind::string;
      v.string = string();
      break;
    case 't':
      literal("true");
      v.kind = Value::Kind::boolean;
      v.boolean = true;
      break;
    case 'f':
      literal("false");
      v.kind = Value::Kind::boolean;
      break;
    case 'n':
      // No kind is set here: this relies on a fresh Value being null.
      literal("null");
      break;
    default:
      if (t_[p_] == '-' || is_digit(t_[p_])) {
        number(v);
        break;
      }
      error("expected value", p_);
  }
  v.end = p_ - 1;
  return v;
}

void Parser::literal(std::string_view word) {
  // Comparing byte by byte puts the error on the first wrong byte: "trux" stops at the x, while
  // "tru" is an early end. What follows the word isn't checked here, so "nullx" reads as null and
  // the caller refuses the x.
  for (char expected : word) {
    if (at_end()) eof("EOF while parsing a value");
    if (t_[p_] != expected) error("expected ident", p_);
    ++p_;
  }
}

void Parser::number(Value& v) {
  const std::size_t start = p_;
  const bool negative = t_[p_] == '-';
  if (negative) {
    ++p_;
    if (at_end()) eof("EOF while parsing a value");
  }
  // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
  if (t_[p_] == '0') {
    ++p_;
    if (!at_end() && is_digit(t_[p_])) error("invalid number", p_);
  } else if (is_digit(t_[p_])) {
    while (!at_end() && is_digit(t_[p_])) ++p_;
  } else {
    error("invalid number", p_);
  }
  bool integer = true;
  if (!at_end() && t_[p_] == '.') {
    integer = false;
    ++p_;
    if (at_end()) eof("EOF while parsing a value");
    if (!is_digit(t_[p_])) error("invalid number", p_);
    while (!at_end() && is_digit(t_[p_])) ++p_;
  }
  if (!at_end() && (t_[p_] == 'e' || t_[p_] == 'E')) {
    integer = false;
    ++p_;
    if (!at_end() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
    if (at_end()) eof("EOF while parsing a value");
    if (!is_digit(t_[p_])) error("invalid number", p_);
    while (!at_end() && is_digit(t_[p_])) ++p_;
  }
  const std::string_view text = t_.substr(start, p_ - start);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Integers that fit 64 bits stay exact. One that doesn't, such as 18446744073709551616, falls
  // through and becomes a real. "-0" goes there too, as an integer would lose its sign.
  if (integer && !negative) {
    if (std::from_chars(first, last, v.unsigned_int).ec == std::errc{}) {
      v.kind = Value::Kind::unsigned_int;
      return;
    }
  } else if (integer && text != "-0") {
    if (std::from_chars(first, last, v.signed_int).ec == std::errc{}) {
      v.kind = Value::Kind::signed_int;
      return;
    }
  }
  v.kind = Value::Kind::real;
  // The number's own text is kept beside the double so that read_f32 can round from the digits
  // rather than from an already rounded value.
  v.string = text;
  const auto res = std::from_chars(first, last, v.real);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code and leaves the target unset.
    // "1e400" is therefore an error at its last byte, while "-1e-400" becomes -0.0.
    if (overflows(text)) error("number out of range", p_ - 1);
    v.real = negative ? -0.0 : 0.0;
  }
}

std::uint32_t Parser::hex4() {
  // Fewer than four bytes left counts as an unfinished string, even if one of them is the closing
  // quote or no hex digit.
  if (p_ + 4 > t_.size()) {
    p_ = t_.size();
    eof("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(t_[p_]);
    if (h < 0) error("invalid escape", p_);
    n = (n << 4) | static_cast<std::uint32_t>(h);
    ++p_;
  }
  return n;
}

std::string Parser::string() {
  // The caller must have the cursor on the opening quote; it is skipped without a check.
  ++p_;  // the opening quote
  std::string out;
  for (;;) {
    if (at_end()) eof("EOF while parsing a string");
    const char c = t_[p_];
    if (c == '"') {
      // Raw bytes are copied unchecked and the decoded text is tested once, here, so the error
      // points at the closing quote and not at the bad byte.
      if (!quellora_text::utf8::valid(out)) error("invalid unicode code point", p_);
      ++p_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      error("control character (\\u0000-\\u001F) found while parsing a string", p_);
    }
    if (c != '\\') {
      // Ordinary bytes are copied as one run. The current byte has already passed the same tests,
      // so the run holds at least one byte and the outer loop moves on.
      const std::size_t run = p_;
      while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\\' &&
             static_cast<unsigned char>(t_[p_]) >= 0x20) {
        ++p_;
      }
      out.append(t_.substr(run, p_ - run));
      continue;
    }
    ++p_;
    if (at_end()) eof("EOF while parsing a string");
    // The cursor is now past the escape letter, which is why the error for an unknown one uses p_
    // - 1.
    const char e = t_[p_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape", p_ - 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) eof("EOF while parsing a string");
          if (t_[p_] != '\\') error("unexpected end of hex escape", p_);
          ++p_;
          if (at_end()) eof("EOF while parsing a string");
          if (t_[p_] != 'u') error("unexpected end of hex escape", p_);
          ++p_;
          const std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape", p_ - 1);
          // The two halves carry ten bits each: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        quellora_text::utf8::append(out, cp);
        break;
      }
      default:
        error("invalid escape", p_ - 1);
    }
  }
}

void Parser::check_tag(const Value& v) {
  if (!v.is_string()) error(detail::invalid_type(v, "variant identifier"), v.end);
  // Stores the name's index, which read_message later uses to choose the kind's field reader.
  // Every way out either sets `kind` or throws, so a set `kind` proves that the tag was seen.
  for (std::size_t i = 0; i < tag_->names.size(); ++i) {
    if (tag_->names[i] == v.string) {
      tag_->kind = i;
      return;
    }
  }
  error(detail::unknown_variant(v.string, tag_->names), v.end);
}

Value Parser::object(int depth) {
  // 127 nested containers are accepted and the 128th fails at its opening bracket. Objects and
  // arrays share the limit, which bounds the recursion here.
  if (depth + 1 > max_depth) error("recursion limit exceeded", p_);
  const bool top = depth == 0 && tag_ != nullptr;
  Value v;
  v.kind = Value::Kind::object;
  v.begin = p_++;
  ws();
  if (at_end()) eof("EOF while parsing an object");
  if (t_[p_] != '}') {
    for (;;) {
      // Each pass starts on a byte that is neither whitespace nor the end: both were dealt with
      // before the loop and again after a comma.
      if (t_[p_] != '"') error("key must be a string", p_);
      Member m;
      m.key = string();
      const bool is_tag = top && m.key == tag_->key;
      // Only a repeated tag is refused, right after its second key and before the colon is looked
      // for. Other repeated keys are all kept in the tree. The caller must pass a tag whose `kind`
      // is still no_byte.
      if (is_tag && tag_->kind != no_byte) error(detail::duplicate_field(tag_->key), p_ - 1);
      ws();
      if (at_end()) eof("EOF while parsing an object");
      if (t_[p_] != ':') error("expected `:`", p_);
      ++p_;
      m.value = value(depth + 1);
      if (is_tag) check_tag(m.value);
      v.object.push_back(std::move(m));
      ws();
      if (at_end()) eof("EOF while parsing an object");
      if (t_[p_] == ',') {
        ++p_;
        ws();
        if (at_end()) eof("EOF while parsing a value");
        if (t_[p_] == '}') error("trailing comma", p_);
        continue;
      }
      if (t_[p_] == '}') break;
      error("expected `,` or `}`", p_);
    }
  }
  v.end = p_++;
  // Reported only once the closing brace is reached, so a syntax error inside the object comes
  // first.
  if (top && tag_->kind == no_byte) error(detail::missing_field(tag_->key), v.end);
  return v;
}

Value Parser::array(int depth) {
  if (depth + 1 > max_depth) error("recursion limit exceeded", p_);
  const bool top = depth == 0 && tag_ != nullptr;
  Value v;
  v.kind = Value::Kind::array;
  v.begin = p_++;
  ws();
  if (at_end()) eof("EOF while parsing a list");
  if (t_[p_] != ']') {
    for (;;) {
      v.array.push_back(value(depth + 1));
      // Only the first element is the tag; it is checked before the second is read.
      if (top && v.array.size() == 1) check_tag(v.array.front());
      ws();
      if (at_end()) eof("EOF while parsing a list");
      if (t_[p_] == ',') {
        ++p_;
        ws();
        if (at_end()) eof("EOF while parsing a value");
        if (t_[p_] == ']') error("trailing comma", p_);
        continue;
      }
      if (t_[p_] == ']') break;
      error("expected `,` or `]`", p_);
    }
  }
  v.end = p_++;
  // Just the empty array gets here without a tag, since a first element has either set it or
  // thrown. read_message relies on this when it drops the first element.
  if (top && tag_->kind == no_byte) error(detail::missing_field(tag_->key), v.end);
  return v;
}

}  // namespace

Value parse_prefix(std::string_view text, TopTag* tag, std::size_t& after) {
  Parser parser(text, tag);
  Value v = parser.value(0);
  // A scalar can't carry a tag. It is read in full first, so a malformed one gives its syntax
  // error and not this one.
  if (tag != nullptr && !v.is_object() && !v.is_array()) {
    throw SyntaxError{detail::invalid_type(v, tag->expecting), v.end};
  }
  after = parser.pos();
  return v;
}

std::size_t skip_whitespace(std::string_view text, std::size_t from) {
  while (from < text.size() && is_ws(text[from])) ++from;
  return from;
}

}  // namespace internal

const Value* Value::find(std::string_view key) const {
  // With repeated keys the first in text order wins. The pointer refers into this value and lasts
  // only as long as the member does.
  for (const auto& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

double Value::number() const {
  switch (kind) {
    case Kind::unsigned_int:
      // Integers beyond 2^53 may be rounded.
      return static_cast<double>(unsigned_int);
    case Kind::signed_int:
      return static_cast<double>(signed_int);
    case Kind::real:
      return real;
    default:
      // Anything but a number gives 0.0, so a caller that must tell it from a real zero has to
      // look at the kind.
      return 0.0;
  }
}

std::expected<Value, std::string> parse(std::string_view text) {
  try {
    std::size_t after = 0;
    Value v = internal::parse_prefix(text, nullptr, after);
    after = internal::skip_whitespace(text, after);
    if (after < text.size()) {
      return std::unexpected("trailing characters" + position_suffix(text, after));
    }
    return v;
  } catch (internal::SyntaxError& e) {
    return std::unexpected(e.text + position_suffix(text, e.at));
  }
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  // The line counts the line feeds before the stopping byte; the column runs up
  // to and including it, so a stop on a line feed ends the line it closes.
  std::size_t line = 1, column = 0;
  if (!text.empty()) {
    if (offset >= text.size()) offset = text.size() - 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    ++column;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace quellora_protocol::json
