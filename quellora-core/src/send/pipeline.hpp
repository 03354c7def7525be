#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quellora_capture/audio.hpp"
#include "quellora_capture/pixel_buffer.hpp"
#include "quellora_codec/codec.hpp"
#include "quellora_codec/encoder.hpp"
#include "quellora_transport/address.hpp"
#include "quellora_transport/crypto.hpp"
#include "send/calibrate.hpp"

// One running send of a window's video, an audio source, or both, to one
// network destination.
namespace quellora::send {

using quellora_capture::PixelBufferRef;
using quellora_transport::SocketAddress;
using quellora_transport::crypto::MediaKey;

// Where the stream goes: a network destination or a file path.
using Destination = std::variant<SocketAddress, std::filesystem::path>;

struct SendSettings {
  std::optional<std::uint64_t> window;  // only the low 32 bits name the window
  std::optional<quellora_capture::mac::audio::Source> audio;
  Destination output;
  std::shared_ptr<calibrate::Recorder> recorder;
  std::uint32_t bitrate_mbps = 0;
  std::uint32_t fps = 0;
  std::uint16_t video_route = 0;
  std::uint16_t audio_route = 0;
  quellora_codec::Codec codec = quellora_codec::Codec::hevc;
  std::optional<MediaKey> key;
};

// Counters, first error, stop flag and keyframe wish of one pipeline.
struct Shared {
  std::atomic<std::uint64_t> audio_chunks{0};
  std::atomic<std::uint64_t> video_frames{0};
  std::atomic<std::uint64_t> video_bytes{0};
  // The encoder's time and the frames it was given (encoded or failed), and the frames
  // it failed on: the route's encode time and, with the capture's skips, its drops.
  std::atomic<std::uint64_t> encode_us{0};
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> encode_failures{0};
  std::atomic<bool> halted{false};
  std::atomic<bool> keyframe_requested{false};

  // Stores the text unless an error is stored already: the first one wins.
  void fail(std::string text);
  std::optional<std::string> error() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
};

// The parts a pipeline is built from; tests swap in fakes.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual void set_key(std::optional<MediaKey> key) = 0;
  virtual void set_extra_flags(std::uint8_t flags) = 0;
  virtual std::expected<std::uint64_t, std::string> send_frame(std::uint8_t kind,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint64_t timestamp,
                                                               std::uint8_t flags) = 0;
};

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual std::expected<void, std::string> encode(const quellora_capture::PixelBuffer& frame,
                                                  std::int64_t pts_us, bool force_keyframe) = 0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  using Handler = std::function<void(std::span<const float> chunk, std::uint64_t timestamp_us)>;
  virtual std::expected<void, std::string> run(const std::atomic<bool>& stop,
                                               const Handler& handler) = 0;
};

using FrameCallback = std::function<void(const PixelBufferRef& frame, std::int64_t pts_us)>;

// A running capture; destroying it stops the capture.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // Frames captured that never reached the frame callback (it was busy).
  virtual std::uint64_t skipped() const = 0;
};

struct Parts {
  std::function<std::expected<std::unique_ptr<DatagramSender>, std::string>(const SocketAddress& to,
                                                                            std::uint16_t stream)>
      sender;
  std::function<std::expected<std::unique_ptr<CaptureHandle>, std::string>(
      std::uint32_t window, std::uint32_t fps, FrameCallback callback)>
      capture;
  std::function<std::expected<std::unique_ptr<FrameEncoder>, std::string>(
      quellora_codec::Codec codec, std::uint32_t width, std::uint32_t height,
      std::uint32_t bitrate_mbps, std::uint32_t fps, quellora_codec::mac::PacketSink sink)>
      encoder;
  std::function<std::expected<std::unique_ptr<AudioSource>, std::string>(
      const quellora_capture::mac::audio::Source& source)>
      audio;
  // Starts a named thread; throws std::system_error when it cannot.
  std::function<std::thread(const char* name, std::function<void()> body)> thread;
};

// Transport sender, window capture, libavcodec encoder and Pulse capture.
Parts real_parts();

// Hands memory that freed allocations left in the allocator back to the system. Every
// pipeline's threads (the encoder's pool among them) allocate in arenas of their own, which
// keep what was freed: without this a node would hold the peak of every source it has sent.
void give_back_memory();

struct PipelineCounters {
  std::uint64_t video_frames = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t audio_chunks = 0;
  std::uint64_t encode_us = 0;       // running total of the encoder's time
  std::uint64_t frames_encoded = 0;  // frames given to the encoder
  std::uint64_t frames_dropped = 0;  // skipped by the send path or failed in the encoder
};

// A running send pipeline as the registry uses it.
class RoutePipeline {
 public:
  virtual ~RoutePipeline() = default;
  virtual PipelineCounters counters() const = 0;
  virtual std::optional<std::string> error() const = 0;
  virtual void request_keyframe() = 0;
  // Stops capture and joins the threads; its error text is dropped.
  virtual void halt() = 0;
};

class SendPipeline final : public RoutePipeline {
 public:
  static std::expected<std::unique_ptr<SendPipeline>, std::string> start(SendSettings settings);
  static std::expected<std::unique_ptr<SendPipeline>, std::string> start(SendSettings settings,
                                                                         const Parts& parts);
  // Sets `halted`, stops the capture and joins the threads; idempotent.
  void halt() override;
  // Halts and returns the first error.
  std::optional<std::string> stop();
  std::optional<std::string> error() const override { return shared_->error(); }
  PipelineCounters counters() const override;
  void request_keyframe() override { shared_->keyframe_requested.store(true); }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  ~SendPipeline() override;

 private:
  SendPipeline();
  std::shared_ptr<Shared> shared_;
  mutable std::mutex capture_mutex_;  // guards capture_ and skipped_
  std::unique_ptr<CaptureHandle> capture_;
  std::uint64_t skipped_ = 0;  // the capture's count when it stopped
  std::vector<std::thread> threads_;
};

// The audio payload: 960 floats as 3,840 little-endian bytes.
void audio_payload(std::span<const float> chunk, std::vector<std::uint8_t>& out);

}  // namespace quellora::send
