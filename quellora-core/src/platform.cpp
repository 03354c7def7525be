#include "platform.hpp"

namespace quellora::platform {

std::string windows_only() { return "perintah ini hanya ada di Windows (sisi PC gaming)."; }
std::expected<void, std::string> capture_test() { return std::unexpected(windows_only()); }
std::expected<void, std::string> encode() { return std::unexpected(windows_only()); }
std::expected<void, std::string> audio_test() { return std::unexpected(windows_only()); }

}  // namespace quellora::platform
