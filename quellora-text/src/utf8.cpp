/*
 * Checks, repairs, builds and shortens UTF-8 byte by byte. Checking and repairing both walk a text
 * by the size piece_at reports, which is at least 1 even for a broken piece, so the walk always
 * ends. Cutting looks only at continuation bits and so relies on text that is already valid.
 */
#include "quellora_text/utf8.hpp"

namespace quellora_text::utf8 {

Piece piece_at(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return {1, true};
  // The length the lead byte announces and the range its second byte must
  // fall in; the ranges shut out overlong forms, surrogates and > U+10FFFF.
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // 80..C1 and F5..FF can start no character, so each is a broken piece by itself.
    return {1, false};
  }
  for (std::size_t k = 1; k < size; ++k) {
    if (at + k >= s.size()) return {k, false};
    const auto c = static_cast<unsigned char>(s[at + k]);
    // The byte that does not fit is left out of the piece and read next as a lead: E2 82 41 gives
    // {2, false}, then a valid 'A'.
    if (c < lo || c > hi) return {k, false};
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {size, true};
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Piece p = piece_at(s, i);
    if (!p.valid) return false;
    i += p.size;
  }
  return true;
}

std::string repair(std::string_view s) {
  std::string out;
  // May still grow: one broken byte becomes three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Piece p = piece_at(s, i);
    if (p.valid)
      out.append(s.substr(i, p.size));
    else
      out.append(replacement);
    i += p.size;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string from_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Without the cast, a signed char from 80 up would turn into a huge code point.
  for (char c : s) append(out, static_cast<unsigned char>(c));
  return out;
}

std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // For C3 A9 and max 1, s[1] continues a character, so end drops to 0 and the view is empty.
  std::size_t end = max;
  // s[end] is the first byte left out: back up while it continues a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace quellora_text::utf8
