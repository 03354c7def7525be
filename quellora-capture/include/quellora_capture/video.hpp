#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quellora_capture/pixel_buffer.hpp"

// Window list and one-window capture. The platform layer (XCB on Linux) sits
// behind `Backend`; everything else here is platform-free.
namespace quellora_capture::mac::video {

// One capturable window.
struct MacWindow {
  std::string title;
  std::string app;
  std::uint32_t id = 0;
  std::int32_t pid = 0;
  bool operator==(const MacWindow&) const = default;
};

// What the platform reports of one on-screen window.
struct WindowInfo {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> app;  // absent: no owning application known
  std::int32_t pid = 0;
  int layer = 0;            // 0 for normal application windows
  std::uint32_t width = 0;  // in points
  std::uint32_t height = 0;
};

// Called once per captured frame with the frame and its time in microseconds
// of CLOCK_MONOTONIC (taken as the grab ends); on the capture's one delivery
// thread, never concurrently with itself, while the next frame is grabbed.
using FrameCallback = std::function<void(const PixelBufferRef& frame, std::int64_t pts_us)>;

// One running grab of a window, used by the capture's grab thread only.
class Stream {
 public:
  virtual ~Stream() = default;
  // The window's current picture scaled into `out` (the fixed capture size).
  virtual std::expected<void, std::string> grab(PixelBuffer& out) = 0;
  // Calls `changed`, from a thread of the stream's own until it is destroyed, whenever the
  // window's picture changed after the last grab began. False: this stream cannot tell, and is
  // grabbed on a steady tick.
  virtual bool watch(std::function<void()> changed) {
    (void)changed;
    return false;
  }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // On-screen windows in the platform's order.
  virtual std::expected<std::vector<WindowInfo>, std::string> shareable() = 0;
  // Starts grabbing `window` into frames of width x height.
  virtual std::expected<std::unique_ptr<Stream>, std::string> open(const WindowInfo& window,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) = 0;
  // Pixels per point: 1 on X11.
  virtual std::uint32_t scale() const = 0;
};

// The X11 backend (XCB: Composite, MIT-SHM, XFixes, EWMH, XRes).
std::shared_ptr<Backend> x11_backend();

// The window filter: owner known, a non-empty title not beginning with
// "Quellora", another process, layer 0, at least 64 x 64 points.
bool listable(const WindowInfo& w, std::int32_t own_pid);

// The capture size for a window of w x h points at `scale` pixels per point:
// the longer side at most 1920, each side at least 64 and even. Integers only.
std::pair<std::uint32_t, std::uint32_t> capture_size(std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t scale);

// The minimum frame interval: 1 / max(fps, 1) seconds.
std::chrono::microseconds frame_interval(std::uint32_t fps);

// When the grab after the one due at `due` happens, asked at `now` when the
// last frame is done: one interval on, or at once when that moment has passed
// (a late frame is grabbed as soon as it can be, not at the next tick; the
// ticks then go on from it, so grabs are never closer than an interval).
std::chrono::steady_clock::time_point next_grab(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::microseconds interval);

// A stream that reports changes is grabbed when its picture changes, once the rate allows
// (`slot`, see next_slot); a picture still for kStillIntervals intervals since the last grab
// that followed a change (`last_change`) is grabbed when the rate allows, a tick of the
// interval, so a still window goes on sending at its rate (and a cursor moving over it is seen).
inline constexpr int kStillIntervals = 3;
std::chrono::steady_clock::time_point change_due(std::chrono::steady_clock::time_point slot,
                                                 std::chrono::steady_clock::time_point last_change,
                                                 bool changed, std::chrono::microseconds interval);

// The rate's next slot after a grab at `grabbed` in `slot`: an interval on, and at least three
// quarters of one after the grab. Grabs keep to the rate on average, while a picture drawn a
// little early (a window that draws at the capture's rate, with jitter) is not left for the
// next one to overwrite.
std::chrono::steady_clock::time_point next_slot(std::chrono::steady_clock::time_point slot,
                                                std::chrono::steady_clock::time_point grabbed,
                                                std::chrono::microseconds interval);

std::expected<std::vector<MacWindow>, std::string> windows(std::shared_ptr<Backend> backend);
std::expected<std::vector<MacWindow>, std::string> windows();

// One running capture; destroying it stops the capture's threads (waiting at
// most 2 s for a grab that hangs).
class VideoCapture {
 public:
  static std::expected<std::unique_ptr<VideoCapture>, std::string> start(
      std::shared_ptr<Backend> backend, std::uint32_t id, std::uint32_t fps, FrameCallback cb);
  static std::expected<std::unique_ptr<VideoCapture>, std::string> start(std::uint32_t id,
                                                                         std::uint32_t fps,
                                                                         FrameCallback cb);
  ~VideoCapture();
  VideoCapture(const VideoCapture&) = delete;
  VideoCapture& operator=(const VideoCapture&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Frames grabbed that the callback never got, because it was still busy with an
  // earlier one (a newer frame replaced them) or held every frame of the pool.
  std::uint64_t skipped() const;

  struct Run;

 private:
  VideoCapture(std::shared_ptr<Run> run, std::uint32_t w, std::uint32_t h);
  std::shared_ptr<Run> run_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Microseconds of CLOCK_MONOTONIC, the clock of every media timestamp.
std::int64_t monotonic_us();

}  // namespace quellora_capture::mac::video
