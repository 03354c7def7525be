#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the one check and repair that every layer taking outside text uses.
namespace quellora_text::utf8 {

inline constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// What starts at byte `at` of `s` (at < s.size()): one well-formed character,
// or else the longest start of one that breaks off there (at least one byte).
struct Piece {
  std::size_t size;
  bool valid;
};
Piece piece_at(std::string_view s, std::size_t at);

bool valid(std::string_view s);
// The text with every broken piece replaced by one U+FFFD: the "maximal
// subpart" rule of Unicode and of the WHATWG decoder, as browsers read it.
std::string repair(std::string_view s);
// Latin-1 bytes (each byte one code point) as UTF-8.
std::string from_latin1(std::string_view s);
// Appends one code point (at most U+10FFFF, not a surrogate).
void append(std::string& out, char32_t code_point);

// At most `max` bytes of a UTF-8 text, never cut inside a character (a view
// into `s`).
std::string_view cut(std::string_view s, std::size_t max);

}  // namespace quellora_text::utf8
