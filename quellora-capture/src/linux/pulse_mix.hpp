#pragma once

// A capture of several server streams at once: one monitor stream per chosen
// sink input, each into its own ring of the mixer, summed on one clock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processes.hpp"
#include "pulse_link.hpp"
#include "quellora_capture/audio.hpp"

namespace quellora_capture::mac::audio::pulse {

// Chooses the streams to capture from the server's lists; asked again
// whenever the server's streams or sinks change.
using Select = std::function<std::vector<Pick>(const Lists&)>;

// Starts the capture: the streams chosen now are open (or opening) when it
// returns, and blocks reach `queue` every 10 ms from then on. The sink named
// `hold` (none when empty) is kept rendering just in time, so that a stream
// joining it later is captured from its start.
std::unique_ptr<Stream> open_mixed(std::unique_ptr<Pulse> pulse, Select select, std::string hold,
                                   BlockQueue& queue);

}  // namespace quellora_capture::mac::audio::pulse
