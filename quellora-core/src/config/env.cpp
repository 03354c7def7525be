/*
 * Turns environment variables into settings, looking each one up at the moment of the call.
 * Lookups go through one getter that copies the value, and port settings then pass a strict
 * decimal parser whose refusal leads to the default.
 */
#include "config/env.hpp"

#include <cstdlib>

namespace quellora::env {

std::optional<std::string> get(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path config_dir() {
  if (auto dir = get("QUELLORA_CONFIG_DIR")) return std::filesystem::path(*dir);
  if (auto home = get("HOME"))
    return std::filesystem::path(*home) / "Library" / "Application Support" / "Quellora";
  if (auto xdg = get("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / "quellora";
  return std::filesystem::current_path() / "quellora";
}

// One sign is stripped before the digit check, so "+80" gives 80 while "++80" and "+" are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot wrap, however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port(const char* variable, std::uint16_t fallback) {
  auto value = get(variable);
  if (!value) return fallback;
  return parse_port(*value).value_or(fallback);
}

std::uint16_t control_port() { return port("QUELLORA_CONTROL_PORT", default_control_port); }
std::uint16_t media_port() { return port("QUELLORA_MEDIA_PORT", default_media_port); }

}  // namespace quellora::env
