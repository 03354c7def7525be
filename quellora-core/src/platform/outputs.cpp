/*
 * Turns the machine's output devices and the virtual driver's state into one inventory record. The
 * list function does the querying and passes plain values to build, which works on its arguments
 * alone.
 */
#include "platform/outputs.hpp"

#include <algorithm>

#include "quellora_output/audio.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace quellora::outputs {

quellora_protocol::Outputs build(const std::vector<std::pair<std::string, bool>>& devices,
                                 const std::vector<std::string>& virtual_names,
                                 bool driver_installed) {
  quellora_protocol::Outputs out;
  for (auto& [name, is_default] : devices) {
    // An exact match with a driver name marks a device as virtual even when its name alone would
    // not be recognised.
    bool named = std::find(virtual_names.begin(), virtual_names.end(), name) != virtual_names.end();
    out.audio_devices.push_back(
        {name, quellora_output::audio::is_virtual_name(name) || named, is_default});
  }
  out.video_kinds.push_back(quellora_protocol::window_output_kind());
  out.virtual_driver_installed = driver_installed;
  out.quellora_devices = virtual_names;
  out.can_create_virtual = true;
  return out;
}

quellora_protocol::Outputs list() {
  auto names = virtual_audio::device_names();
  return build(quellora_output::audio::output_devices(), names, virtual_audio::installed());
}

}  // namespace quellora::outputs
