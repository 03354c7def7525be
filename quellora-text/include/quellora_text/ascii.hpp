#pragma once

#include <string_view>

// ASCII white space, as typed texts and files are trimmed of it.
namespace quellora_text {

// Space, tab, line feed, carriage return, form feed, vertical tab.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Without leading and trailing white space (a view into `s`).
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quellora_text
