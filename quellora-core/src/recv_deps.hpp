/*
 * Gives the receive side one set of type names, whichever libraries are installed. Each
 * `__has_include` check works independently: when the header is found its types are pulled into
 * this namespace, otherwise small local definitions take the same names.
 */
#pragma once

// The transport and record types the receive side builds on.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#if __has_include(<quellora_protocol/records.hpp>)
#include <quellora_protocol/records.hpp>
namespace quellora::recv {
using quellora_protocol::Codec;
using quellora_protocol::VideoOutput;
}  // namespace quellora::recv
#else
namespace quellora::recv {
enum class Codec : std::uint8_t { hevc, h264 };
namespace video_output {
// Without fields, any two compare equal, so comparing two `VideoOutput` values that both hold a
// window gives true.
struct Window {
  bool operator==(const Window&) const = default;
};
struct VirtualMonitor {
  bool portrait = false;
  bool operator==(const VirtualMonitor&) const = default;
};
}  // namespace video_output
using VideoOutput = std::variant<video_output::Window, video_output::VirtualMonitor>;
}  // namespace quellora::recv
#endif

#if __has_include(<quellora_transport/socket.hpp>)
// Defined in both branches, as 1 or 0, so test it with `#if`; `#ifdef` would be true either way.
#define QUELLORA_RECV_HAS_TRANSPORT 1
#include <quellora_transport/socket.hpp>
namespace quellora::recv {
using quellora_transport::socket::KeyTable;
using quellora_transport::socket::ReceivedFrame;
using quellora_transport::socket::Stats;
}  // namespace quellora::recv
#else
#define QUELLORA_RECV_HAS_TRANSPORT 0
namespace quellora::recv {
// Every counter starts at zero, and equality compares all six.
struct Stats {
  std::uint64_t packets = 0, lost = 0, reordered = 0, frames = 0, dropped = 0, bytes = 0;
  bool operator==(const Stats&) const = default;
};
struct ReceivedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
  std::uint32_t frame = 0;
  std::uint16_t stream = 0;
  std::uint8_t kind = 0;
  bool keyframe = false;
  std::uint8_t flags = 0;
};
struct KeyTable {};
}  // namespace quellora::recv
#endif
