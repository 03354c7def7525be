#pragma once

#include <string_view>

// The process-wide language switch: English (the state at start) or Indonesian.
// One flag read and written without a lock or ordering; a text keeps the
// language it was made in.
namespace quellora_text {

bool english();
void set_english(bool on);

// Picks the English or the Indonesian form by the switch as it stands now.
inline std::string_view pick(std::string_view en, std::string_view id) {
  return english() ? en : id;
}

}  // namespace quellora_text
