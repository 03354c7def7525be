/*
 * Builds the argument text that loads a null sink for a device name. `null_sink_args` does not
 * check its input, so `check_name` has to pass first; it then joins a hashed sink name with the
 * escaped description.
 */
#include "virtual_audio/module_args.hpp"

#include <cstdint>

#include "quellora_text/text.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora::virtual_audio {

std::expected<void, std::string> check_name(std::string_view name) {
  bool control = false;
  // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
  if (control || !quellora_text::utf8::valid(name))
    return std::unexpected(quellora_text::pick(
        "a virtual device name cannot hold control characters (such as a line break or tab)",
        "nama device virtual tidak boleh memuat karakter kontrol (misalnya pindah baris atau "
        "tab)"));
  return {};
}

std::string escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string sink_name(std::string_view name) {
  // FNV-1a, 64 bits: sink names allow few characters, and a name may be long.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(sink_prefix);
  // Highest four bits first with leading zeros kept, so each hash gives 16 digits. An empty name
  // leaves the start value, "cbf29ce484222325".
  for (int shift = 60; shift >= 0; shift -= 4) out += digits[(h >> shift) & 15];
  return out;
}

std::string null_sink_args(std::string_view name) {
  return "sink_name=" + sink_name(name) + " sink_properties='device.description=\"" + escape(name) +
         "\"'";
}

}  // namespace quellora::virtual_audio
