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

#include <cstdint>
#include <optional>

#include "quellora_protocol/records.hpp"

namespace quellora::platform {

// The capture inventory: capturable windows, audio applications and devices.
// A failed window list prints "sumber : {error}" and gives no windows.
quellora_protocol::Sources sources();

}  // namespace quellora::platform

#include <vector>

#include "quellora_capture/audio.hpp"
#include "quellora_capture/video.hpp"

namespace quellora::platform {

// The inventory from the capture lists (a failed window list is printed).
quellora_protocol::Sources build_sources(
    const std::expected<std::vector<quellora_capture::mac::video::MacWindow>, std::string>& windows,
    const std::vector<quellora_capture::mac::audio::AudioApp>& apps,
    const std::vector<quellora_capture::mac::audio::Device>& devices);

// The title of the capturable window with this id, or nothing.
std::optional<std::string> window_title(std::uint64_t id);

}  // namespace quellora::platform
