#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quellora_output/param_sets.hpp"

// The receiver's video window: one window per video route, fed with HEVC access units. The
// platform-free `VideoSink` decides when the decoder is reconfigured, flushed or fed; a
// `Display` (an SDL window with a libavcodec decoder on its own thread) does the work.
namespace quellora_output::video {

enum class SinkOutcome {
  Shown,     // the picture was queued, or the unit held nothing to display
  Waiting,   // parameter sets not all known yet; nothing queued
  Failed,    // the decoder had failed; it was flushed and the picture queued anyway
  NotReady,  // the decoder's queue was full; the unit was dropped
};

// The decoder and window of one route, as the sink drives them.
class Display {
 public:
  virtual ~Display() = default;
  // New parameter sets (VPS, SPS, PPS, each a whole NAL unit without start code).
  virtual std::expected<void, std::string> set_format(std::span<const std::uint8_t> vps,
                                                      std::span<const std::uint8_t> sps,
                                                      std::span<const std::uint8_t> pps) = 0;
  virtual bool ready() = 0;
  virtual bool failed() = 0;
  virtual void flush() = 0;
  // One access unit in Annex B form, parameter sets and delimiters left out.
  virtual void enqueue(std::vector<std::uint8_t> unit) = 0;
  virtual std::optional<std::string> error() = 0;
  // Shows the hidden window (first picture) / restores and raises it.
  virtual void show() = 0;
  virtual void bring_to_front() = 0;
};

class VideoSink {
 public:
  explicit VideoSink(std::unique_ptr<Display> display);
  VideoSink(VideoSink&&) = default;
  VideoSink& operator=(VideoSink&&) = default;

  std::expected<SinkOutcome, std::string> push(std::span<const std::uint8_t> unit);
  std::optional<std::string> error() { return display_->error(); }
  void bring_to_front() { display_->bring_to_front(); }

 private:
  ParamSets params_;
  std::unique_ptr<Display> display_;
  bool have_format_ = false;
  bool shown_ = false;
};

// Opens a hidden 1280x720 window at (120, 120) with the title; any thread. Fails when no display
// can be opened.
std::expected<VideoSink, std::string> open_window(const std::string& title);

// Runs the application event loop on the main thread; never returns. Without a display it still
// serves the main-thread queue, so window requests get their error instead of hanging.
[[noreturn]] void run_app();

// The process's main thread (thread id equals process id).
bool on_main_thread();

}  // namespace quellora_output::video
