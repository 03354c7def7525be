// Glass to glass on one machine: the pattern window (1280 x 720, its counter running at 60 Hz)
// is sent by a send pipeline (XCB capture, libx265) to `quellora recv` over loopback. One screen
// shot holds both windows, so the counter difference is the delay in frame intervals. Beside it,
// the parts of the path measured one by one: capture interval, grab and convert, encode, decode
// (the receiver's decoder settings) and present (SDL software renderer).
//
//   latency_bench [SHOTS] [MBITS]
#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "quellora_capture/video.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/xvfb.hpp"
#include "send/pipeline.hpp"
#include "support/pattern.hpp"
#include "support/window.hpp"

namespace {

using namespace std::chrono_literals;
namespace pattern = quellora_test::pattern;
using Clock = std::chrono::steady_clock;

constexpr int W = 1280, H = 720, fps = 60;
constexpr double interval_ms = 1000.0 / fps;
constexpr int recv_x = 120, src_x = 1420, top = 120;  // the receiver's window is at (120, 120)

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using quellora_test::free_udp_port;

std::shared_ptr<quellora_capture::PixelBuffer> copy_of(const quellora_capture::PixelBuffer& f) {
  auto c = quellora_capture::PixelBuffer::allocate(f.width, f.height);
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t rows = p == 0 ? f.height : f.height / 2;
    const std::uint32_t bytes = p == 0 ? f.width : f.width / 2;
    for (std::uint32_t y = 0; y < rows; ++y)
      std::memcpy(c->data[p] + y * c->stride[p], f.data[p] + y * f.stride[p], bytes);
  }
  return c;
}

struct Parts {
  double interval = 0, grab = 0, encode = 0, decode = 0, present = 0;
};

// Captures the window for two seconds, then encodes, decodes and presents those frames.
Parts measure_parts(std::uint32_t window, std::uint32_t mbits) {
  Parts parts;
  std::mutex m;
  std::vector<std::shared_ptr<quellora_capture::PixelBuffer>> frames;
  std::vector<Clock::time_point> arrivals;
  Clock::time_point started;
  {
    auto cap = quellora_capture::mac::video::VideoCapture::start(
        window, fps, [&](const quellora_capture::PixelBufferRef& f, std::int64_t) {
          const auto t = Clock::now();
          std::lock_guard lock(m);
          arrivals.push_back(t);
          frames.push_back(copy_of(*f));
        });
    started = Clock::now();
    if (!cap) {
      std::fprintf(stderr, "capture: %s\n", cap.error().c_str());
      return parts;
    }
    std::this_thread::sleep_for(2s);
  }
  // The capture thread starts as `start` returns and then ticks every interval: the time past
  // the tick is the grab and the conversion.
  std::vector<double> grabs;
  for (std::size_t i = 10; i < arrivals.size(); ++i) {
    double phase = std::fmod(
        std::chrono::duration<double, std::milli>(arrivals[i] - started).count(), interval_ms);
    if (phase > interval_ms - 0.5) phase -= interval_ms;
    grabs.push_back(phase);
  }
  std::vector<double> gaps;
  for (std::size_t i = 11; i < arrivals.size(); ++i)
    gaps.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  parts.interval = gaps.empty() ? 0 : std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
  parts.grab = median(grabs);

  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<double> enc;
  {
    auto encoder = quellora_codec::mac::Encoder::create(
        quellora_codec::Codec::hevc, W, H, mbits, fps,
        [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
          if (p) packets.push_back(std::move(p->data));
        });
    if (!encoder) {
      std::fprintf(stderr, "encoder: %s\n", encoder.error().c_str());
      return parts;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto t = Clock::now();
      (void)(*encoder)->encode(*frames[i], static_cast<std::int64_t>(i) * 16'667, i == 0);
      if (i >= 10) enc.push_back(ms_since(t));
    }
  }
  parts.encode = median(enc);

  // The receiver's decoder: slice threads, low delay.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<AVFrame*> pictures;
  std::vector<double> dec;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto t = Clock::now();
    av_new_packet(pkt, static_cast<int>(packets[i].size()));
    std::memcpy(pkt->data, packets[i].data(), packets[i].size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (i >= 10) dec.push_back(ms_since(t));
      pictures.push_back(av_frame_clone(frame));
      av_frame_unref(frame);
    }
  }
  parts.decode = median(dec);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);

  // Present as the receiver does: IYUV texture, scaled copy, present.
  if (SDL_Init(SDL_INIT_VIDEO) == 0) {
    SDL_Window* win = SDL_CreateWindow("present", 0, 0, W, H, SDL_WINDOW_SHOWN);
    SDL_Renderer* r = win ? SDL_CreateRenderer(win, -1, 0) : nullptr;
    SDL_Texture* tex =
        r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, W, H) : nullptr;
    std::vector<double> pres;
    for (std::size_t i = 0; tex && i < pictures.size(); ++i) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
      }
      AVFrame* f = pictures[i];
      const auto t = Clock::now();
      SDL_UpdateYUVTexture(tex, nullptr, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                           f->data[2], f->linesize[2]);
      SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
      SDL_RenderClear(r);
      SDL_RenderCopy(r, tex, nullptr, nullptr);
      SDL_RenderPresent(r);
      if (i >= 10) pres.push_back(ms_since(t));
    }
    parts.present = median(pres);
    if (tex) SDL_DestroyTexture(tex);
    if (r) SDL_DestroyRenderer(r);
    if (win) SDL_DestroyWindow(win);
    SDL_Quit();
  }
  for (AVFrame* f : pictures) av_frame_free(&f);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  const int shots = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const auto mbits = static_cast<std::uint32_t>(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
  quellora_test::Xvfb xvfb("2720x880x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
  ::unsetenv("PULSE_SERVER");

  const quellora_test::TestWindow window = quellora_test::open_test_window(
      {"Pattern", std::to_string(W), std::to_string(H), "pattern", std::to_string(fps),
       std::to_string(src_x), std::to_string(top)});
  if (!window.id) return 1;
  const auto window_id = window.id;

  const std::uint16_t port = free_udp_port();
  quellora_test::Child recv({QUELLORA_BINARY, "recv", "--port", std::to_string(port)});
  if (!recv.wait_for("buffer : ", 5s)) {
    std::fprintf(stderr, "recv did not start\n");
    return 1;
  }

  std::vector<double> delays;
  int unreadable = 0;
  double psnr = 0;
  pattern::Rgb centres[4]{};
  {
    quellora::send::SendSettings settings;
    settings.window = window_id;
    settings.output = quellora_transport::SocketAddress::loopback(port);
    settings.bitrate_mbps = mbits;
    settings.fps = fps;
    settings.video_route = 10;
    auto pipeline = quellora::send::SendPipeline::start(settings);
    if (!pipeline) {
      std::fprintf(stderr, "send: %s\n", pipeline.error().c_str());
      return 1;
    }
    for (int i = 0; i < 500 && !quellora_test::Xvfb::visible("Quellora: video"); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);  // rate control and the decoder's threads settle
    // Only the counter strips: both windows' bottom sixth, in one shot.
    const int strip_y = top + pattern::quadrant_height(H);
    const int strip_h = pattern::strip_height(H);
    for (int i = 0; i < shots; ++i) {
      pattern::Shot s{2720, strip_h, quellora_test::Xvfb::shot(0, strip_y, 2720, strip_h)};
      if (s.rgb.size() == std::size_t(2720) * strip_h * 3) {
        const auto src = pattern::read_counter(s, W, H, {src_x, top - strip_y + 0, 1.0});
        const auto got = pattern::read_counter(s, W, H, {recv_x, top - strip_y, 1.0});
        if (src && got && *src >= *got)
          delays.push_back(double(*src - *got));
        else
          ++unreadable;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(53 + (i * 37) % 41));
    }
    const pattern::Shot picture{W, H, quellora_test::Xvfb::shot(recv_x, top, W, H)};
    if (picture.rgb.size() == std::size_t(W) * H * 3) {
      psnr = pattern::quadrant_psnr(picture, W, H);
      for (int q = 0; q < 4; ++q) centres[q] = pattern::quadrant_centre(picture, q, W, H);
    }
    if (auto e = (*pipeline)->stop()) std::fprintf(stderr, "send: %s\n", e->c_str());
  }
  recv.stop();

  const Parts p = measure_parts(window_id, mbits);
  if (delays.empty()) {
    std::fprintf(stderr, "no readable shot\n");
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  const double med = median(delays);
  const double sum = p.interval + p.grab + p.encode + p.decode + p.present;
  std::printf("glass to glass, HEVC %dx%d at %d fps, %u Mbit/s, %zu shots (%d unreadable)\n", W, H,
              fps, mbits, delays.size(), unreadable);
  const double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / delays.size();
  std::printf("  median       %5.1f frames  %6.1f ms   (mean %.2f, min %.0f, max %.0f frames)\n",
              med, med * interval_ms, mean, delays.front(), delays.back());
  std::printf("  picture PSNR %5.1f dB; quadrant centres", psnr);
  for (int q = 0; q < 4; ++q)
    std::printf(" %d,%d,%d (want %d,%d,%d)", centres[q].r, centres[q].g, centres[q].b,
                pattern::quadrant[q].r, pattern::quadrant[q].g, pattern::quadrant[q].b);
  std::printf("\nparts (medians, ms)\n");
  std::printf(
      "  capture interval %6.1f\n  grab + convert   %6.1f\n  encode           %6.1f\n"
      "  decode           %6.1f\n  present          %6.1f\n  sum              %6.1f  "
      "(%.1f frames)\n",
      p.interval, p.grab, p.encode, p.decode, p.present, sum, sum / interval_ms);
  return 0;
}
