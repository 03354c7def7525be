#include "recv/recv.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "quellora_output/video.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora::recv {

namespace {

namespace video = quellora_output::video;

class WindowVideo final : public VideoOut {
 public:
  explicit WindowVideo(video::VideoSink sink) : sink_(std::move(sink)) {}

  std::expected<VideoPush, std::string> push(const ReceivedFrame& frame) override {
    if (frame.flags & 0x02)
      return std::unexpected(
          std::string(quellora_text::pick("a Mac only decodes HEVC; the sender must use HEVC",
                                          "Mac hanya decode HEVC; pengirim harus memakai HEVC")));
    auto outcome = sink_.push(frame.data);
    if (!outcome) return std::unexpected(outcome.error());
    VideoPush r;
    switch (*outcome) {
      case video::SinkOutcome::Shown:
        r.first_picture = !shown_;
        shown_ = true;
        break;
      case video::SinkOutcome::Waiting:
        break;
      case video::SinkOutcome::NotReady:
        // Dropping a unit breaks the references after it: ask for a fresh keyframe.
        r.want_keyframe = true;
        break;
      case video::SinkOutcome::Failed:
        return std::unexpected(std::string(quellora_text::pick("decoding failed and was reset: ",
                                                               "decode gagal, di-reset: ")) +
                               sink_.error().value_or(""));
    }
    return r;
  }

  void bring_to_front() override { sink_.bring_to_front(); }

 private:
  video::VideoSink sink_;
  bool shown_ = false;
};

// Remembers a failure for a second, so a missing display or sound server is not asked again for
// every frame.
class Backoff {
 public:
  std::optional<std::string> recent() {
    std::lock_guard lock(mu_);
    if (error_ && system_clock().mono_ns() - at_ < 1'000'000'000) return error_;
    return std::nullopt;
  }
  void failed(const std::string& e) {
    std::lock_guard lock(mu_);
    error_ = e;
    at_ = system_clock().mono_ns();
  }
  void ok() {
    std::lock_guard lock(mu_);
    error_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> error_;
  std::int64_t at_ = 0;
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
      o.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->family() == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->raw());
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      o.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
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
  auto backoff = std::make_shared<Backoff>();
  // Every video route is shown in a window, a virtual-monitor choice included.
  return [backoff](const std::string& title,
                   const VideoOutput&) -> std::expected<std::unique_ptr<VideoOut>, std::string> {
    if (auto e = backoff->recent()) return std::unexpected(*e);
    auto sink = video::open_window(title);
    if (!sink) {
      backoff->failed(sink.error());
      return std::unexpected(sink.error());
    }
    backoff->ok();
    return window_video(std::move(*sink));
  };
}

AudioFactory player_factory() {
  auto backoff = std::make_shared<Backoff>();
  return
      [backoff](const std::optional<std::string>& device,
                std::uint32_t target) -> std::expected<std::unique_ptr<AudioPlayer>, std::string> {
        if (auto e = backoff->recent()) return std::unexpected(*e);
        auto p = AudioPlayer::start(device, target);
        if (!p) {
          backoff->failed(p.error());
          return std::unexpected(p.error());
        }
        backoff->ok();
        return std::move(*p);
      };
}

void run(FrameSource& source, std::shared_ptr<ReceiveShared> shared, VideoFactory video,
         AudioFactory audio, LoopOptions options) {
  Loop loop(source, std::move(shared), std::move(video), std::move(audio), system_clock(), options);
  loop.run();
}

std::expected<void, std::string> start(std::uint16_t port, std::shared_ptr<ReceiveShared> shared,
                                       bool verbose) {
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
  options.plain_from_loopback_only = !verbose;
  quellora_thread::start("terima-media", [source, shared, options] {
    run(*source, shared, window_factory(), player_factory(), options);
  }).detach();
  return {};
}

std::expected<void, std::string> park_main() {
  if (!video::on_main_thread()) return std::unexpected(std::string("harus jalan di main thread"));
  video::run_app();
}

std::vector<Codec> decoders() { return {Codec::hevc}; }

std::expected<void, std::string> recv(std::uint16_t port, std::uint32_t audio_buffer_ms) {
  std::printf("dengar : UDP port %u, semua alamat. Hentikan dengan Ctrl+C.\n",
              static_cast<unsigned>(port));
  std::fflush(stdout);
  auto shared = ReceiveShared::create(audio_buffer_ms);
  if (auto r = start(port, shared, true); !r) return r;
  return park_main();
}

}  // namespace quellora::recv
