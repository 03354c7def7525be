#pragma once

#include <string>
#include <utility>

// The process-wide language switch: English (the state at start) or Indonesian.
// One flag read and written without a lock or ordering; a text keeps the
// language it was made in.
namespace quellora_text {

bool english();
void set_english(bool on);

// The English or the Indonesian form of one text, by the switch as it stands
// now. Each form is the whole text (built before the call), so the switch is
// read once per text and a text is never half in one language; the result is
// owned, so a form built from parts cannot dangle.
inline std::string pick(std::string en, std::string id) {
  return english() ? std::move(en) : std::move(id);
}

}  // namespace quellora_text
