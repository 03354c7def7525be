#pragma once

// Named virtual audio devices. On Linux each is a PulseAudio null sink whose description is the
// name; the node keeps their list in `virtual_devices.json` (the file's existence counts as the
// driver being installed) and loads the sinks again whenever the sound server (re)starts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "virtual_audio/sound_server.hpp"

namespace quellora::virtual_audio {

// The names of the virtual devices the sound server really has (listed and loaded), in
// list order; empty when not installed, when the server does not answer, or on any failure.
std::vector<std::string> device_names();
// True when the device list file exists.
bool installed();
// Makes a device of that name exist: listed and its sink loaded.
std::expected<void, std::string> ensure_device(const std::string& name);
// Removes the device of that name.
std::expected<void, std::string> remove_device(const std::string& name);
// Makes the device list usable (see mac::install).
std::expected<void, std::string> install();
// Starts the thread that loads the listed devices now and after every sound server restart.
void keep();

// The logic under those, on a given list file and sound server.
namespace mac {

// Connects, up to 11 tries 500 ms apart; the first connection or the last failure's text.
std::expected<std::unique_ptr<SoundServer>, std::string> plugin_ready(const Connect& connect,
                                                                      const Sleep& sleep);
// The stored list; absent when the file does not exist (or could not be read and was set aside).
std::optional<std::vector<std::string>> names(const std::filesystem::path& file);
// The stored names whose sinks the server has loaded (one try to connect).
std::vector<std::string> present_names(const Connect& connect, const std::filesystem::path& file);
// Cleans the list (trimmed, de-duplicated, at most 32 names), makes the server's sinks match it
// and stores it. On failure the sinks are put back as `before` and the file is unchanged.
std::expected<void, std::string> set_names(SoundServer& server, const std::filesystem::path& file,
                                           const std::vector<std::string>& wanted,
                                           const std::vector<std::string>& before);
// Makes the server's sinks match the stored list (at start-up, after a server restart).
std::expected<void, std::string> restore(SoundServer& server, const std::filesystem::path& file);

std::expected<void, std::string> ensure(const Connect& connect, const Sleep& sleep,
                                        const std::filesystem::path& file, const std::string& name);
std::expected<void, std::string> remove(const Connect& connect, const Sleep& sleep,
                                        const std::filesystem::path& file, const std::string& name);
// Checks that the server answers and can load and unload a null sink, then creates the list
// file (empty) unless it exists, and loads what it lists.
std::expected<void, std::string> install(const Connect& connect, const std::filesystem::path& file);

}  // namespace mac

}  // namespace quellora::virtual_audio
