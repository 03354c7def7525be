#pragma once

// How a device name reaches the sound server: as the description of a null sink, written into
// the module's argument text so that the server reads back exactly the same bytes.
#include <expected>
#include <string>
#include <string_view>

namespace quellora::virtual_audio {

// Refuses a name that cannot be passed safely (control characters, broken UTF-8) with the
// user-facing text in the current language.
std::expected<void, std::string> check_name(std::string_view name);

// A module argument value in double quotes; backslash and double quote escaped by a backslash.
std::string quote(std::string_view value);

// The property list text that sets the description: the value in double quotes when it holds
// none, else in single quotes when it holds none of those, else as hex bytes with a final NUL
// (the property list reader has no escapes of its own).
std::string description_property(std::string_view name);

// The server's sink name of a device name: a fixed prefix and a hash of the name.
inline constexpr std::string_view sink_prefix = "quellora_virtual_";
std::string sink_name(std::string_view name);

// The whole argument text of module-null-sink for a checked name.
std::string null_sink_args(std::string_view name);

}  // namespace quellora::virtual_audio
