/*
 * Turns device entries into names a user can choose from, and resolves a chosen name back to its
 * entry. Entries come from a Host, so nothing here talks to a sound system itself. The listing and
 * its default mark share one fallback for nameless devices, while lookup insists on a real
 * description. Names can also be tested for words that mark a virtual device.
 */
#include <algorithm>

#include "quellora_output/audio.hpp"

namespace quellora_output::audio {

std::string device_name(const DeviceEntry& device) {
  if (!device.description || device.description->empty()) return "device tanpa nama";
  return *device.description;
}

// Comparison is exact and case-sensitive, and the first match wins. An entry without a description
// is skipped even when its full_text equals `wanted`.
std::optional<DeviceEntry> find_device(const std::vector<DeviceEntry>& devices,
                                       std::string_view wanted) {
  for (const auto& d : devices) {
    if (!d.can_output || !d.description) continue;
    if (*d.description == wanted || d.full_text == wanted) return d;
  }
  return std::nullopt;
}

namespace {

// Lower-cases ASCII letters and maps KELVIN SIGN (U+212A) to "k". Of the full Unicode case
// mapping only these can turn a character into one of the ASCII words we look for.
std::string fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The sign is the three UTF-8 bytes E2 84 AA; the bound on i + 2 keeps a sequence cut off at
    // the end from being read past.
    if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
        static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

bool is_virtual_name(std::string_view name) {
  static constexpr std::string_view words[] = {"quellora",    "virtual",     "blackhole",
                                               "loopback",    "soundflower", "cable",
                                               "voicemeeter", "sonar",       "vb-audio"};
  std::string folded = fold(name);
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return folded.find(w) != std::string::npos; });
}

std::vector<std::pair<std::string, bool>> output_devices(Host& host) {
  std::optional<std::string> default_name;
  if (auto d = host.default_device()) default_name = device_name(*d);
  auto list = host.devices();
  std::vector<std::pair<std::string, bool>> out;
  // A failed query gives an empty list, not an error.
  if (!list) return out;
  for (const auto& d : *list) {
    if (!d.can_output) continue;
    std::string name = device_name(d);
    bool is_default = default_name && name == *default_name;
    out.emplace_back(std::move(name), is_default);
  }
  return out;
}

}  // namespace quellora_output::audio
