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

// Puts a backslash before every backslash and both quote characters. The module argument reader
// keeps such pairs as they are (they only stop a quote from ending the value); the property list
// reader then resolves them inside its own quotes.
std::string escape(std::string_view value);

// The server's sink name of a device name: a fixed prefix and a hash of the name.
inline constexpr std::string_view sink_prefix = "quellora_virtual_";
std::string sink_name(std::string_view name);

// The whole argument text of module-null-sink for a checked name:
//   sink_name=NAME sink_properties='device.description="ESCAPED"'

std::string null_sink_args(std::string_view name);

}  // namespace quellora::virtual_audio
