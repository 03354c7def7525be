#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The node's environment settings, read afresh at every call.
namespace quellora::env {

inline constexpr std::uint16_t default_control_port = 47800;
inline constexpr std::uint16_t default_media_port = 47801;

// QUELLORA_CONFIG_DIR, else $HOME/Library/Application Support/Quellora, else
// $XDG_CONFIG_HOME/quellora, else ./quellora. Never created here.
std::filesystem::path config_dir();

// The variable as a decimal 16-bit port (one leading "+" allowed, 0 accepted);
// the default when unset, empty, malformed or out of range.
std::uint16_t port(const char* variable, std::uint16_t fallback);
std::uint16_t control_port();
std::uint16_t media_port();

// The decimal 16-bit parse behind `port`.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The variable's value, or nothing when it is unset.
std::optional<std::string> get(const char* variable);

}  // namespace quellora::env
