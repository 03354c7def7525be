/*
 * Converts byte strings to UTF-8, either by checking and repairing text meant to be UTF-8 already
 * or by widening Latin-1.
 */
#include "utf8.hpp"

namespace quellora_capture {

std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out += in[i++];
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= in.size();
    // Keeps the lead byte's payload bits: for two bytes the mask is 0x1f.
    char32_t cp = len ? b & (0x7f >> len) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // `min` refuses overlong forms: c0 80 decodes to 0, below 0x80.
    ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Moving one byte keeps a valid character that follows a broken start; a lone e2 82 gives
      // two marks.
      i += 1;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Two bytes suffice up to 0xff: e9 becomes c3 a9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

}  // namespace quellora_capture
