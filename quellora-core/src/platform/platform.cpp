/*
 * Gathers windows, audio applications and audio devices into one capture inventory, and answers
 * the Windows-only tools with a fixed error. The sources function queries the system and hands the
 * results to build_sources, which only converts them.
 */
#include "platform/platform.hpp"

namespace quellora::platform {

std::string windows_only() { return "perintah ini hanya ada di Windows (sisi PC gaming)."; }
std::expected<void, std::string> capture_test() { return std::unexpected(windows_only()); }
std::expected<void, std::string> encode() { return std::unexpected(windows_only()); }
std::expected<void, std::string> audio_test() { return std::unexpected(windows_only()); }

}  // namespace quellora::platform

#include <cstdio>

#include "quellora_capture/audio.hpp"
#include "quellora_capture/video.hpp"

namespace quellora::platform {

namespace video = quellora_capture::mac::video;
namespace audio = quellora_capture::mac::audio;

// Only the window list can arrive as a failure. In that case the audio lists are still copied, so
// the caller gets an inventory without windows rather than an error.
quellora_protocol::Sources build_sources(
    const std::expected<std::vector<video::MacWindow>, std::string>& windows,
    const std::vector<audio::AudioApp>& apps, const std::vector<audio::Device>& devices) {
  quellora_protocol::Sources out;
  if (windows) {
    for (auto& w : *windows)
      out.windows.push_back({w.id, w.title, w.app, static_cast<std::uint32_t>(w.pid), false});
  } else {
    std::fprintf(stderr, "sumber : %s\n", windows.error().c_str());
  }
  for (auto& a : apps)
    out.audio_apps.push_back({static_cast<std::uint32_t>(a.pid), a.name, a.active});
  for (auto& d : devices) out.audio_devices.push_back({d.uid, d.name, d.output, d.is_default});
  return out;
}

quellora_protocol::Sources sources() {
  auto windows = video::windows();
  return build_sources(windows, audio::apps(), audio::devices());
}

std::optional<std::string> window_title(std::uint64_t id) {
  // The list is queried again on each call, so a window closed since the inventory was built gives
  // no title.
  auto windows = video::windows();
  if (!windows) return std::nullopt;
  for (auto& w : *windows)
    if (w.id == id) return w.title;
  return std::nullopt;
}

}  // namespace quellora::platform
