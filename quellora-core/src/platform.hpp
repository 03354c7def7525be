#pragma once

#include <expected>
#include <string>

// What this computer can capture, and the sending-side tools that exist only
// on the Windows sending computer.
namespace quellora::platform {

// "perintah ini hanya ada di Windows (sisi PC gaming)."
std::string windows_only();
std::expected<void, std::string> capture_test();
std::expected<void, std::string> encode();
std::expected<void, std::string> audio_test();

}  // namespace quellora::platform
