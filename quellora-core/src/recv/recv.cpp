/*
 * Connects the receive loop to the real transport, windows and audio players. The start function
 * binds the port on the calling thread, then hands the receiver to a detached thread that runs the
 * loop. The recv function is the foreground form: it starts that thread and then gives the main
 * thread to the window system, so it must be called from there. Small adapters turn transport and
 * decoder results into the loop's own types and plain text errors.
 */
#include "recv/recv.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <thread>

#include "quellora_output/video.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"
#include "quellora_transport/header.hpp"

namespace quellora::recv {

namespace {

namespace video = quellora_output::video;

class WindowVideo final : public VideoOut {
 public:
  explicit WindowVideo(video::VideoSink sink) : sink_(std::move(sink)) {}

  std::expected<VideoPush, std::string> push(const ReceivedFrame& frame) override {
    // Refused before it reaches the sink; the loop treats the error as a failed push and asks for
    // a keyframe.
    if (frame.flags & quellora_transport::kFlagH264)
      return std::unexpected(
          quellora_text::pick("a Mac only decodes HEVC; the sender must use HEVC",
                              "Mac hanya decode HEVC; pengirim harus memakai HEVC"));
    auto outcome = sink_.push(frame.data);
    if (!outcome) return std::unexpected(outcome.error());
    VideoPush r;
    switch (*outcome) {
      case video::SinkOutcome::Shown:
        // True just once per window: the flag stays set after a failure, and a replaced window
        // gets a new object.
        r.first_picture = !shown_;
        shown_ = true;
        break;
      case video::SinkOutcome::Waiting:
        break;
      case video::SinkOutcome::NotReady:
        // Dropping a unit breaks the references after it: ask for a fresh keyframe.
        r.want_keyframe = true;
        break;
      case video::SinkOutcome::Failed: {
        const std::string why = sink_.error().value_or("");
        return std::unexpected(quellora_text::pick("decoding failed and was reset: " + why,
                                                   "decode gagal, di-reset: " + why));
      }
    }
    return r;
  }

  void bring_to_front() override { sink_.bring_to_front(); }

 private:
  video::VideoSink sink_;
  bool shown_ = false;
};

class TransportSource final : public FrameSource {
 public:
  explicit TransportSource(quellora_transport::socket::Receiver r) : r_(std::move(r)) {}
  std::expected<std::optional<ReceivedFrame>, std::string> recv_frame(
      std::chrono::milliseconds timeout) override {
    auto got = r_.recv_frame(timeout);
    if (!got) return std::unexpected(got.error().message());
    return std::move(*got);
  }
  Stats stats(std::uint16_t stream) override { return r_.stats(stream); }
  std::optional<Origin> source(std::uint16_t stream) override {
    auto a = r_.source(stream);
    if (!a) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    Origin o;
    if (a->family() == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->raw());
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      // The address is converted from network order first; the top byte is then the first number
      // of the dotted form, and any address starting with 127 is loopback.
      o.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->family() == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->raw());
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      o.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    // Another address family leaves the text empty and loopback false, so it is not taken for a
    // local sender.
    o.ip = text;
    return o;
  }

 private:
  quellora_transport::socket::Receiver r_;
};

}  // namespace

std::unique_ptr<FrameSource> transport_source(quellora_transport::socket::Receiver receiver) {
  return std::make_unique<TransportSource>(std::move(receiver));
}

std::unique_ptr<VideoOut> window_video(video::VideoSink sink) {
  return std::make_unique<WindowVideo>(std::move(sink));
}

VideoFactory window_factory() {
  // Every video route is shown in a window, a virtual-monitor choice included.
  return [](const std::string& title,
            const VideoOutput&) -> std::expected<std::unique_ptr<VideoOut>, std::string> {
    auto sink = video::open_window(title);
    if (!sink) return std::unexpected(sink.error());
    return window_video(std::move(*sink));
  };
}

AudioFactory player_factory() {
  return [](const std::optional<std::string>& device,
            std::uint32_t target) -> std::expected<std::unique_ptr<AudioPlayer>, std::string> {
    auto p = AudioPlayer::start(device, target);
    if (!p) return std::unexpected(p.error());
    return std::move(*p);
  };
}

void run(FrameSource& source, std::shared_ptr<ReceiveShared> shared, VideoFactory video,
         AudioFactory audio, LoopOptions options) {
  // The loop lives on this stack, so its windows close and its players stop on this thread when it
  // returns.
  Loop loop(source, std::move(shared), std::move(video), std::move(audio), *steady_clock(),
            options);
  loop.run();
}

std::expected<void, std::string> start(std::uint16_t port, std::shared_ptr<ReceiveShared> shared,
                                       bool verbose) {
  // Binding happens before the thread starts, so a port already in use is reported to the caller.
  auto bound = quellora_transport::socket::Receiver::bind(port);
  if (!bound)
    return std::unexpected("buka port " + std::to_string(port) + ": " + bound.error().message());
  bound->use_keys(shared->keys);
  if (verbose) {
    if (auto size = bound->recv_buffer()) std::printf("buffer : %zu KB\n", *size / 1024);
    std::fflush(stdout);
  }
  std::shared_ptr<FrameSource> source = transport_source(std::move(*bound));
  LoopOptions options;
  options.verbose = verbose;
  // One flag picks both behaviours: the verbose form takes unencrypted streams from any sender,
  // the quiet one from this machine only.
  options.plain_from_loopback_only = !verbose;
  // The lambda's copies keep the source and the shared state alive after this function returns,
  // since the detached thread is not joined.
  quellora_thread::start("terima-media", [source, shared, options] {
    run(*source, shared, window_factory(), player_factory(), options);
  }).detach();
  return {};
}

std::expected<void, std::string> park_main() {
  if (!video::on_main_thread()) return std::unexpected(std::string("harus jalan di main thread"));
  video::run_app();
}

// Must agree with the push of WindowVideo, which refuses H.264 frames.
std::vector<Codec> decoders() { return {Codec::hevc}; }

std::expected<void, std::string> recv(std::uint16_t port, std::uint32_t audio_buffer_ms) {
  std::printf("dengar : UDP port %u, semua alamat. Hentikan dengan Ctrl+C.\n",
              static_cast<unsigned>(port));
  std::fflush(stdout);
  auto shared = ReceiveShared::create(audio_buffer_ms);
  // A failed bind returns here, before the main thread is given away.
  if (auto r = start(port, shared, true); !r) return r;
  return park_main();
}

}  // namespace quellora::recv
