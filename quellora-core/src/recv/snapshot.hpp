#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One route's statistics of the last second, as the receive loop measured them.
namespace quellora::recv {

struct RouteSnapshot {
  std::optional<std::int64_t> offset_us;
  std::optional<std::string> source;
  std::optional<std::string> error;
  std::optional<float> sync_auto_ms;
  std::uint64_t frames_dropped = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t packets_reordered = 0;
  std::uint64_t audio_underruns = 0;
  float video_fps = 0;
  float video_mbps = 0;
  float audio_chunks_per_s = 0;
  float audio_buffer_ms = 0;
  bool active = false;
  bool operator==(const RouteSnapshot&) const = default;
};

}  // namespace quellora::recv
