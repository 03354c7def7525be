#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellora_output/jitter.hpp"

// The receiver's audio output: one PulseAudio playback stream per player, fed from the jitter
// buffer by the stream's write callback; and the output device list.
namespace quellora_output::audio {

// One output device as the sound server lists it: its description (shown name), its full text
// (the server's own sink name) and whether it can play.
struct DeviceEntry {
  std::optional<std::string> description;  // absent when the server gave none
  std::string full_text;
  bool can_output = true;
};

// The device's shown name, or "device tanpa nama" when it has none.
std::string device_name(const DeviceEntry& device);

// Picks the first output device whose description or full text equals `wanted`.
std::optional<DeviceEntry> find_device(const std::vector<DeviceEntry>& devices,
                                       std::string_view wanted);

// True when the name holds a word of a virtual or loopback device, in any letter case.
bool is_virtual_name(std::string_view name);

// The sound server's view as the player needs it; the Linux one talks to PulseAudio.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::expected<std::vector<DeviceEntry>, std::string> devices() = 0;
  virtual std::optional<DeviceEntry> default_device() = 0;
};

class AudioPlayer {
 public:
  // Opens a 48 kHz stereo float stream on the named device (description or full text), or on the
  // default output when `device` is absent, and starts it prebuffering.
  static std::expected<std::unique_ptr<AudioPlayer>, std::string> start(
      const std::optional<std::string>& device, std::uint32_t target_ms);

  virtual ~AudioPlayer() = default;
  virtual void push(std::span<const float> samples) = 0;
  virtual void retarget(int mode, std::uint32_t target_ms) = 0;
  virtual JitterStats stats() = 0;
  virtual const std::string& name() const = 0;
};

// Output devices as (name, is default); empty when the list cannot be read.
std::vector<std::pair<std::string, bool>> output_devices();

// The same list from a given host (the device list itself is platform-free).
std::vector<std::pair<std::string, bool>> output_devices(Host& host);

}  // namespace quellora_output::audio
