#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clock.hpp"
#include "quellora_output/audio.hpp"
#include "recv/shared.hpp"

// The receive loop: every reassembled frame of the media port goes to its route's window or
// audio player; once a second the tick syncs audio to video and publishes the statistics.
namespace quellora::recv {

// Where a route's datagrams come from: the IP as text (no port) and whether it is loopback.
struct Origin {
  std::string ip;
  bool loopback = false;
};

// The media receiver as the loop uses it; the real one is the transport's `Receiver`.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::expected<std::optional<ReceivedFrame>, std::string> recv_frame(
      std::chrono::milliseconds timeout) = 0;
  virtual Stats stats(std::uint16_t stream) = 0;
  virtual std::optional<Origin> source(std::uint16_t stream) = 0;
};

using quellora::Clock;

struct VideoPush {
  bool first_picture = false;  // this frame put the output's first picture on screen
  bool want_keyframe = false;  // the output had to drop the frame
};

// A route's video output.
class VideoOut {
 public:
  virtual ~VideoOut() = default;
  virtual std::expected<VideoPush, std::string> push(const ReceivedFrame& frame) = 0;
  virtual void bring_to_front() = 0;
};

using AudioPlayer = quellora_output::audio::AudioPlayer;
using VideoFactory = std::function<std::expected<std::unique_ptr<VideoOut>, std::string>(
    const std::string& title, const VideoOutput& output)>;
using AudioFactory = std::function<std::expected<std::unique_ptr<AudioPlayer>, std::string>(
    const std::optional<std::string>& device, std::uint32_t target_ms)>;

struct LoopOptions {
  bool verbose = false;
  // In `serve` a stream without a key is taken from loopback only; `recv` takes it from anyone.
  bool plain_from_loopback_only = false;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// clamp(nearest(x), 20, 1000) as a whole number of ms; halves round away from zero.
std::uint32_t clamp_target(float ms);

class Loop {
 public:
  Loop(FrameSource& source, std::shared_ptr<ReceiveShared> shared, VideoFactory video,
       AudioFactory audio, Clock& clock, LoopOptions options);
  ~Loop();

  // One turn: wait up to 100 ms for a frame, handle it, then housekeeping. Fails on a socket
  // error.
  std::expected<void, std::string> turn();
  // Turns until a socket error, which is printed.
  void run();

  // The once-a-second work, in this order: sync reads this second's offsets, stats clears them.
  void sync_step();
  void stats_step(float dt);

 private:
  struct Seen {
    std::optional<std::int64_t> offset_us;
    std::optional<std::string> error;
    std::int64_t last_frame_ns = 0;
  };
  struct VideoSlot {
    std::string title;
    VideoOutput output;
    std::optional<std::uint32_t> last_number;
    std::unique_ptr<VideoOut> out;
  };
  struct AudioSlot {
    std::optional<std::string> device;
    std::unique_ptr<AudioPlayer> player;
    std::unique_ptr<AudioPlayer> monitor;
    std::optional<float> auto_ms;
    std::uint32_t buffer_ms = 0;
    std::int32_t delay_ms = 0;
    std::uint32_t target_ms = 0;
  };

  // The last failed attempt to open a route's window, player or monitor.
  struct Failure {
    std::string error;
    std::int64_t at_ns = 0;
  };
  using Failures = std::map<std::uint16_t, Failure>;

  template <class Open>
  auto open_or_wait(Failures& failures, std::uint16_t route, Open open) -> decltype(open());
  void handle(const ReceivedFrame& frame);
  std::optional<std::string> video(const ReceivedFrame& frame);
  std::optional<std::string> audio(const ReceivedFrame& frame);
  void housekeeping();
  void tick();

  FrameSource& source_;
  std::shared_ptr<ReceiveShared> shared_;
  VideoFactory video_factory_;
  AudioFactory audio_factory_;
  Clock& clock_;
  LoopOptions options_;
  std::int64_t start_ns_ = 0;
  std::int64_t tick_ns_ = 0;
  std::map<std::uint16_t, Seen> seen_;
  std::map<std::uint16_t, VideoSlot> video_;
  std::map<std::uint16_t, AudioSlot> audio_;
  std::map<std::uint16_t, Stats> baseline_;
  Failures window_failed_, player_failed_, monitor_failed_;
  std::vector<float> samples_;

 public:
  // Test hooks into the loop's own records.
  std::optional<float> auto_ms_for_test(std::uint16_t route) const;
  std::optional<std::uint32_t> target_ms_for_test(std::uint16_t route) const;
  bool has_video_slot(std::uint16_t route) const { return video_.contains(route); }
  bool has_audio_slot(std::uint16_t route) const { return audio_.contains(route); }
  bool has_monitor(std::uint16_t route) const;
  bool has_seen(std::uint16_t route) const { return seen_.contains(route); }
};

// The statistics header and one line of `recv`'s verbose output.
inline constexpr std::string_view stats_header =
    "detik  route  fps    Mbit/s  hilang/tak urut  audio ptg  buffer ms  putus\n";
std::string stats_line(std::uint64_t seconds, std::uint16_t route, const RouteSnapshot& s);

}  // namespace quellora::recv
