/*
 * Turns a wanted list of names into a slot table that moves existing devices as little as it can.
 * place first passes the wanted list through clean, then releases slots, and only then hands out
 * new ones, so a slot freed by this list can be taken again in the same call. The functions share
 * no state: the table comes in by value and the changed copy goes back to the caller.
 */
#include "quellora_hal/device_names.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quellora_hal::device_names {
namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the UTF-8 sequence at the front of `text`; nothing for a byte that does not
// start a well-formed sequence (such bytes are never white space).
std::optional<CodePoint> decode(std::string_view text) {
  // The first loop of trim ends here when a name was nothing but white space.
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return CodePoint{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  // Indexed by sequence length, this refuses overlong forms: C0 A0 would decode to 0x20, but two
  // bytes must give at least 0x80, so it is not taken for a space.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

std::string_view trim(std::string_view text) {
  while (auto c = decode(text)) {
    if (!is_white_space(c->value)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto c = decode(text.substr(start));
    // The sequence must end exactly at the end of the text. For "a" followed by E3 80 80, start
    // walks back to E3, three bytes decode to 0x3000, and "a" remains.
    if (!c || start + c->length != text.size() || !is_white_space(c->value)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

}  // namespace

std::vector<std::string> clean(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    // Only kept names count towards the limit, so blanks and duplicates use up no place.
    if (kept.size() == MAX_DEVICES) break;
    const auto trimmed = trim(name);
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

std::vector<Slot> place(std::vector<Slot> slots, const std::vector<std::string>& wanted) {
  const auto names = clean(wanted);
  slots.resize(MAX_DEVICES);
  for (auto& slot : slots) {
    if (slot.active && std::find(names.begin(), names.end(), slot.name) == names.end()) {
      slot.active = false;
    }
  }
  // With A and B active in slots 0 and 1 and B, C wanted, A is released, B stays in slot 1 and C
  // takes the never-named slot 2, not slot 0.
  for (const auto& name : names) {
    const auto holds = [&](const Slot& s) { return s.active && s.name == name; };
    if (std::any_of(slots.begin(), slots.end(), holds)) continue;
    auto chosen = std::find_if(slots.begin(), slots.end(),
                               [](const Slot& s) { return !s.active && s.name.empty(); });
    if (chosen == slots.end()) {
      chosen = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.active; });
    }
    // Reached only if several active slots hold the same name, since clean returns at most
    // MAX_DEVICES distinct names.
    if (chosen == slots.end()) break;
    *chosen = Slot{name, true};
  }
  return slots;
}

std::vector<std::string> active_names(const std::vector<Slot>& slots) {
  std::vector<std::string> names;
  for (const auto& slot : slots) {
    if (slot.active) names.push_back(slot.name);
  }
  return names;
}

}  // namespace quellora_hal::device_names
