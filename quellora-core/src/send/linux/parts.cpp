// The real parts of a send pipeline: transport sender, XCB window capture,
// libavcodec encoder and Pulse audio capture.
#include <malloc.h>

#include "quellora_capture/video.hpp"
#include "quellora_thread/thread.hpp"
#include "quellora_transport/socket.hpp"
#include "send/pipeline.hpp"

namespace quellora::send {
namespace {

// Turns the transport's error into its message text, because the pipeline carries its errors as
// plain strings.
class TransportSender final : public DatagramSender {
 public:
  explicit TransportSender(quellora_transport::socket::Sender s) : s_(std::move(s)) {}
  void set_key(std::optional<MediaKey> key) override { s_.set_key(std::move(key)); }
  void set_extra_flags(std::uint8_t flags) override { s_.extra_flags = flags; }
  std::expected<std::uint64_t, std::string> send_frame(std::uint8_t kind,
                                                       std::span<const std::uint8_t> data,
                                                       std::uint64_t timestamp,
                                                       std::uint8_t flags) override {
    auto sent = s_.send_frame(kind, data, timestamp, flags);
    if (!sent) return std::unexpected(sent.error().message());
    return *sent;
  }

 private:
  quellora_transport::socket::Sender s_;
};

// Owns the encoder, so destroying this adapter destroys it too. Its errors are already strings and
// pass through unchanged.
class LibavEncoder final : public FrameEncoder {
 public:
  explicit LibavEncoder(std::unique_ptr<quellora_codec::mac::Encoder> e) : e_(std::move(e)) {}
  std::expected<void, std::string> encode(const quellora_capture::PixelBuffer& frame,
                                          std::int64_t pts, bool force) override {
    return e_->encode(frame, pts, force);
  }

 private:
  std::unique_ptr<quellora_codec::mac::Encoder> e_;
};

// The pipeline stops a capture by destroying its handle, and the unique_ptr passes that on to the
// capture inside.
class WindowCapture final : public CaptureHandle {
 public:
  explicit WindowCapture(std::unique_ptr<quellora_capture::mac::video::VideoCapture> c)
      : c_(std::move(c)) {}
  std::uint64_t skipped() const override { return c_->skipped(); }

 private:
  std::unique_ptr<quellora_capture::mac::video::VideoCapture> c_;
};

// The stop flag goes down by reference, so it must outlive the call to run. The pipeline passes
// the flag in Shared, which the audio thread co-owns.
class PulseAudio final : public AudioSource {
 public:
  explicit PulseAudio(std::unique_ptr<quellora_capture::mac::audio::AudioCapture> c)
      : c_(std::move(c)) {}
  std::expected<void, std::string> run(const std::atomic<bool>& stop,
                                       const Handler& handler) override {
    return c_->run(stop, handler);
  }

 private:
  std::unique_ptr<quellora_capture::mac::audio::AudioCapture> c_;
};

}  // namespace

// The 0 asks glibc to keep no extra padding at the top of the heap. Whether anything was released
// is not checked.
void give_back_memory() { ::malloc_trim(0); }

// The four factories follow one pattern: create the real object, turn a failure into text, or move
// the object into its adapter. They capture nothing, so they can be called after this function
// returns and from other threads: the pipeline calls the encoder factory on the capture thread at
// a frame, and the audio factory on the audio thread.
Parts real_parts() {
  Parts p;
  p.sender =
      [](const SocketAddress& to,
         std::uint16_t stream) -> std::expected<std::unique_ptr<DatagramSender>, std::string> {
    auto s = quellora_transport::socket::Sender::create(to, stream);
    if (!s) return std::unexpected(s.error().message());
    return std::make_unique<TransportSender>(std::move(*s));
  };
  p.capture = [](std::uint32_t window, std::uint32_t fps,
                 FrameCallback cb) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
    auto c = quellora_capture::mac::video::VideoCapture::start(window, fps, std::move(cb));
    if (!c) return std::unexpected(c.error());
    return std::make_unique<WindowCapture>(std::move(*c));
  };
  p.encoder = [](quellora_codec::Codec codec, std::uint32_t w, std::uint32_t h,
                 std::uint32_t bitrate, std::uint32_t fps, quellora_codec::mac::PacketSink sink)
      -> std::expected<std::unique_ptr<FrameEncoder>, std::string> {
    auto e = quellora_codec::mac::Encoder::create(codec, w, h, bitrate, fps, std::move(sink));
    if (!e) return std::unexpected(e.error());
    return std::make_unique<LibavEncoder>(std::move(*e));
  };
  p.audio = [](const quellora_capture::mac::audio::Source& source)
      -> std::expected<std::unique_ptr<AudioSource>, std::string> {
    auto c = quellora_capture::mac::audio::AudioCapture::open(source);
    if (!c) return std::unexpected(c.error());
    return std::make_unique<PulseAudio>(std::move(*c));
  };
  p.thread = [](const char* name, std::function<void()> body) {
    // Only the pointer to the name is captured, so the text must outlive the thread's start; the
    // pipeline passes string literals.
    return std::thread([name, body = std::move(body)] {
      quellora_thread::name_self(name);
      // An exception that leaves a thread function calls std::terminate and would end the whole
      // process. Swallowing it here also lets the body's captures be destroyed, which is how a
      // promise left unanswered by the audio thread becomes a future_error in start.
      try {
        body();
      } catch (...) {
        // A thread that fails unhandled just ends; halt ignores it.
      }
    });
  };
  return p;
}

}  // namespace quellora::send
