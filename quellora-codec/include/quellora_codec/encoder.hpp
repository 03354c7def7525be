#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quellora_capture/pixel_buffer.hpp"
#include "quellora_codec/codec.hpp"

// Real-time video encoder over libavcodec (libx265 for HEVC, libx264 for
// H.264) and the two small pixel-buffer functions of the send pipeline.
namespace quellora_codec::mac {

// One compressed frame: an access unit in Annex B form, every NAL unit behind
// 00 00 00 01; a keyframe starts with every parameter set of the stream.
struct Packet {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;  // microseconds, as given to `encode`
  bool keyframe = false;
};

// The sending end of the packet channel: one call per compressed frame, the
// packet or the error text of a frame that failed.
using PacketSink = std::function<void(std::expected<Packet, std::string>)>;

class Encoder {
 public:
  // Codec, size in pixels, average bitrate in Mbit/s (capped at 2000), frame
  // rate (the keyframe interval is two seconds of frames).
  static std::expected<std::unique_ptr<Encoder>, std::string> create(
      Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_mbps,
      std::uint32_t fps, PacketSink sink);

  // Submits one frame; its packet reaches the sink before this returns (the
  // encoders run without delay), or, with two HEVC frame threads, when the
  // next frame is submitted. A forced keyframe is an IDR picture.
  std::expected<void, std::string> encode(const quellora_capture::PixelBuffer& frame,
                                          std::int64_t pts_us, bool force_keyframe);

  // HEVC: x265's frame threads from the next frame on, which is then a
  // keyframe, and no choice of the encoder's own from then on. Left alone, it
  // moves from one to two itself when one cannot keep up (FrameThreadChoice),
  // and says so on standard error.
  void use_frame_threads(int n);

  // Flushes: pending frames still reach the sink.
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  struct Impl;

 private:
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// When an HEVC encoder moves from one frame thread to two. One adds no delay
// but cannot keep up with the frame rate on a busy picture; two keep up at
// the cost of a frame of delay or more. Two seconds in a row (by the frames'
// time stamps, so that frames slower than the rate make a second as well)
// whose encode takes on average more than 85 % of the frame interval say that
// one does not keep up; a single slow frame (a keyframe) or second does not,
// and the first second (thread pools starting, the first keyframe, a machine
// busy starting the rest of the stream) is not judged.
class FrameThreadChoice {
 public:
  explicit FrameThreadChoice(std::uint32_t fps);
  // One frame's encode time and time stamp; true once two are needed, and
  // from then on.
  bool encoded(std::int64_t took_us, std::int64_t pts_us);

 private:
  std::int64_t interval_us_;
  std::int64_t start_us_ = 0;  // the time stamp the current second began with
  std::int64_t count_ = 0;     // its frames so far
  std::int64_t sum_ = 0;
  int seconds_ = 0;      // seconds judged so far
  int slow_streak_ = 0;  // seconds in a row over the limit
  bool two_ = false;
};

// What the encoder is asked for, from the caller's values.
struct EncoderSettings {
  std::int64_t bit_rate = 0;  // bits per second
  int gop_size = 0;           // frames between keyframes at most
  int fps = 0;
};
EncoderSettings encoder_settings(std::uint32_t bitrate_mbps, std::uint32_t fps);

// The encoder's thread count for libavcodec; 0 leaves it to the encoder.
int encoder_threads(Codec codec);

// The cores this process may run on: a node pinned to some (a container's
// share, taskset) sizes its codecs' threads to those, not to the whole machine.
unsigned usable_cores();

// The threads of an HEVC encoder's pool: the cores shared among the HEVC
// encoders open in this process (this one counted), at least two. Pools of
// every core each would have the encoders of several sources at once wait
// for each other's threads. At most ten: the rows of two 1080p pictures in
// flight keep no more busy, and more only cost wake-ups (bare libx265 on busy
// 1080p, 15 cores, two frame threads: about 5 % more pictures a second with
// ten than with eight for 5 % more processor time, and fewer with 12 or 15).
inline constexpr unsigned kMaxPoolThreads = 10;
int hevc_pool_threads(unsigned cores, int encoders);

std::pair<std::uint32_t, std::uint32_t> frame_size(const quellora_capture::PixelBuffer& frame);

// Brightness of the frame's centre 16 x 16 luma block, 0 (black) to 1 (white);
// absent for a frame smaller than 16 in either direction.
std::optional<float> center_luma(const quellora_capture::PixelBuffer& frame);

}  // namespace quellora_codec::mac
