#pragma once

// The JSON reader behind json::parse and the message readers. Stage one of a
// control message is built in: with a TopTag, the top-level object's tag
// member (or a top-level array's first element) is checked the moment it has
// been read, so its errors come in text order with the syntax errors.

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "quellora_protocol/json.hpp"

namespace quellora_protocol::json::internal {

inline constexpr std::size_t no_byte = std::numeric_limits<std::size_t>::max();

// An error that gets the position suffix; `at` is the stop byte (no_byte: the
// end of the text).
struct SyntaxError {
  std::string text;
  std::size_t at;
};

struct TopTag {
  std::string_view key;                     // "type"
  std::span<const std::string_view> names;  // kind names in order
  std::string_view expecting;               // "internally tagged enum Request"
  std::size_t kind = no_byte;               // set when the tag has been read
};

// Reads one value after optional whitespace and returns it; `after` is the
// offset just past it. Trailing text is left to the caller. Throws
// SyntaxError.
Value parse_prefix(std::string_view text, TopTag* tag, std::size_t& after);

// The offset of the first byte after `from` that is not JSON whitespace.
std::size_t skip_whitespace(std::string_view text, std::size_t from);

}  // namespace quellora_protocol::json::internal
