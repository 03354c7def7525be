/*
 * Answers what a Mac can offer for capture and refuses the tools that exist only on Windows. The
 * three tool entry points do no work and return the same fixed message as their error. The
 * inventory is filled from the window list alone; if that list fails, the reason goes to stderr
 * and the caller gets an empty inventory.
 */
#include "platform.hpp"

namespace quellora::platform {

std::string windows_only() { return "perintah ini hanya ada di Windows (sisi PC gaming)."; }
std::expected<void, std::string> capture_test() { return std::unexpected(windows_only()); }
std::expected<void, std::string> encode() { return std::unexpected(windows_only()); }
std::expected<void, std::string> audio_test() { return std::unexpected(windows_only()); }

}  // namespace quellora::platform

#include <cstdio>

#include "quellora_capture/video.hpp"

namespace quellora::platform {

namespace video = quellora_capture::mac::video;

quellora_protocol::Sources sources() {
  quellora_protocol::Sources out;
  if (auto windows = video::windows()) {
    for (auto& w : *windows)
      out.windows.push_back({w.id, w.title, w.app, static_cast<std::uint32_t>(w.pid), false});
  } else {
    std::fprintf(stderr, "sumber : %s\n", windows.error().c_str());
  }
  // Audio applications and devices join here with the audio capture lists.
  return out;
}

std::optional<std::string> window_title(std::uint64_t id) {
  auto windows = video::windows();
  // A failed query and an unknown id look the same to the caller: both give no title.
  if (!windows) return std::nullopt;
  for (auto& w : *windows)
    if (w.id == id) return w.title;
  return std::nullopt;
}

}  // namespace quellora::platform
