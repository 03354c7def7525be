// Glass to glass on one machine, along the path a user's stream takes: a `quellora serve` of its
// own (private configuration folder, its own network namespace) is asked over its control
// WebSocket to `start_send` a window, and sends it over loopback to `quellora recv`, both under
// an Xvfb of their own. The source window draws the monotonic clock as its counter; the counter
// that the receiver's window shows is read straight from the X server and set against the same
// clock: a picture's first reading gives its glass to glass, every reading the age of what the
// receiver's glass shows. Beside it, the parts of the path measured one by one with the product's
// own code: the time between captured frames, grab and convert, encode, decode and present.
//
//   latency_bench [READINGS] [MBITS] [--busy] [--redraw HZ] [--shared-cores]
//
// Flat (the default): a 1280x720 window of four still quadrants above the counter, redrawn 50
// times a second. Busy: a 1920x1080 window whose picture moves all over at 60 fps (the media
// benchmark's busy content), its counter redrawn every 2 ms. The receiver's window is read back
// every millisecond or so: each picture's glass to glass is the time from its drawing on the
// source to its first reading on the receiver.
//
// The two computers of a user's set-up each get their share of this one's cores: the sending
// node and the source window's drawing (the game) the first half, the receiving node and the
// readings the rest; the X server serves both. `--shared-cores` lets every process run anywhere.
#include <SDL2/SDL.h>
#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "clock_window.hpp"
#include "linux/decoder.hpp"
#include "linux/picture.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_codec/encoder.hpp"
#include "quellora_output/param_sets.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/xvfb.hpp"
#include "screen_reader.hpp"
#include "support/node.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;

// Set once by `main` from its arguments.
int W = 1280, H = 720;
int src_x = 1420;  // the receiver's window opens at (120, 120); the source beside it
constexpr int fps = 60, top = 120;
// The receiver's window: 1280x720, a larger picture scaled down into it.
constexpr int kShownW = 1280, kShownH = 720;
constexpr double interval_ms = 1000.0 / fps;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  std::string renderer = "none";  // the SDL renderer the receiver's window would choose
};

// Captures the window for two seconds, then encodes, decodes and presents those frames with
// the product's encoder, decoder and drawing code.
Parts measure_parts(std::uint32_t window, std::uint32_t mbits) {
  Parts parts;
  std::mutex m;
  std::vector<std::shared_ptr<quellora_capture::PixelBuffer>> frames;
  std::vector<Clock::time_point> arrivals;
  {
    auto cap = quellora_capture::mac::video::VideoCapture::start(
        window, fps, [&](const quellora_capture::PixelBufferRef& f, std::int64_t) {
          const auto t = Clock::now();
          std::lock_guard lock(m);
          arrivals.push_back(t);
          frames.push_back(copy_of(*f));
        });
    if (!cap) {
      std::fprintf(stderr, "capture: %s\n", cap.error().c_str());
      return parts;
    }
    std::this_thread::sleep_for(2s);
  }
  // Grab and convert, timed on a stream of the window's own.
  std::vector<double> grabs;
  {
    auto backend = quellora_capture::mac::video::x11_backend();
    auto list = backend->shareable();
    auto it = list ? std::ranges::find(*list, window, &quellora_capture::mac::video::WindowInfo::id)
                   : decltype(list->end()){};
    if (list && it != list->end() && !frames.empty()) {
      auto stream = backend->open(*it, frames[0]->width, frames[0]->height);
      auto buffer = quellora_capture::PixelBuffer::allocate(frames[0]->width, frames[0]->height);
      for (int i = 0; stream && i < 60; ++i) {
        const auto t = Clock::now();
        if (!(*stream)->grab(*buffer)) break;
        grabs.push_back(ms_since(t));
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(interval_ms));
      }
    }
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
    // Each frame's own cost: with two frame threads a call would only hand the frame over.
    (*encoder)->use_frame_threads(1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto t = Clock::now();
      (void)(*encoder)->encode(*frames[i], static_cast<std::int64_t>(i) * 16'667, i == 0);
      if (i >= 10) enc.push_back(ms_since(t));
    }
  }
  parts.encode = median(enc);

  // Three passes, each with a fresh decoder: a lone run is at the mercy of a busy machine.
  std::vector<AVFrame*> pictures;
  std::vector<double> dec;
  for (int pass = 0; pass < 3; ++pass) {
    // The receiver's own choice of threads for this size.
    auto decoder =
        quellora_output::video::HevcDecoder::open(quellora_output::video::decoder_threads(
            {static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H)},
            quellora_codec::mac::usable_cores()));
    if (!decoder) {
      std::fprintf(stderr, "decoder: %s\n", decoder.error().c_str());
      return parts;
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto t = Clock::now();
      (void)(*decoder)->decode(packets[i], [&](const AVFrame& f) {
        if (i >= 10) dec.push_back(ms_since(t));
        if (pass == 0) pictures.push_back(av_frame_clone(&f));
      });
    }
  }
  parts.decode = median(dec);

  // Presented as the receiver's window does it, in a window of the same size.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
    quellora_output::video::set_present_hints();
    SDL_Window* win = SDL_CreateWindow("present", 0, 0, W, H, SDL_WINDOW_SHOWN);
    SDL_Renderer* r = win ? quellora_output::video::make_renderer(win) : nullptr;
    std::vector<double> pres;
    if (SDL_RendererInfo info{}; r && SDL_GetRendererInfo(r, &info) == 0)
      parts.renderer = info.name;
    if (r) {
      quellora_output::video::Picture picture(r);
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        const auto t = Clock::now();
        picture.upload(*pictures[i]);
        picture.draw();
        if (i >= 10) pres.push_back(ms_since(t));
      }
    }
    parts.present = median(pres);
    if (r) SDL_DestroyRenderer(r);
    if (win) SDL_DestroyWindow(win);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  for (AVFrame* f : pictures) av_frame_free(&f);
  return parts;
}

// The cores this process may run on, and the calling thread (and what it starts from then on)
// held to the part [from, to) of them.
std::vector<int> own_cores() {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cores.push_back(i);
  return cores;
}

void hold_to(const std::vector<int>& cores, std::size_t from, std::size_t to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = from; i < to && i < cores.size(); ++i) CPU_SET(cores[i], &set);
  if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool busy = false;
  double redraw_ms = 0;
  bool shared_cores = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--busy") {
      busy = true;
    } else if (std::string(argv[i]) == "--shared-cores") {
      shared_cores = true;
    } else if (std::string(argv[i]) == "--redraw" && i + 1 < argc) {
      redraw_ms = 1000.0 / std::max(1, std::atoi(argv[++i]));
    } else {
      numbers.emplace_back(argv[i]);
    }
  }
  const int readings = numbers.size() > 0 ? std::max(5, std::atoi(numbers[0].c_str())) : 200;
  const auto mbits = static_cast<std::uint32_t>(
      numbers.size() > 1 ? std::max(1, std::atoi(numbers[1].c_str())) : 10);
  if (busy) W = 1920, H = 1080, src_x = 120 + 1920 + 40;
  // The node's discovery and the media stay in a network namespace of the run's own.
  if (!quellora_test::private_network()) {
    std::fprintf(stderr, "needs a network namespace of its own (run as root)\n");
    return 1;
  }
  quellora_test::Xvfb xvfb(busy ? "4120x1240x24" : "2720x880x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::unsetenv("PULSE_SERVER");

  // Flat, the clock is redrawn 50 times a second, a rate that is no multiple of the capture's;
  // busy, every 2 ms over a picture that moves 60 times a second.
  if (redraw_ms == 0) redraw_ms = busy ? 2 : 20;
  // The sender's computer: the first half of the cores (the larger half of an odd count).
  const std::vector<int> cores = own_cores();
  const std::size_t sender_cores = shared_cores || cores.size() < 4 ? 0 : (cores.size() + 1) / 2;
  const auto as_sender = [&] {
    if (sender_cores) hold_to(cores, 0, sender_cores);
  };
  const auto as_receiver = [&] {
    if (sender_cores) hold_to(cores, sender_cores, cores.size());
  };
  as_sender();
  latency::ClockWindow source("Latency Clock", W, H, src_x, top, busy, redraw_ms);
  if (!source.id()) {
    std::fprintf(stderr, "source window did not open\n");
    return 1;
  }

  as_receiver();
  const std::uint16_t port = quellora_test::free_udp_port();
  quellora_test::Child recv({QUELLORA_BINARY, "recv", "--port", std::to_string(port)},
                            {.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  if (!recv.wait_for("buffer : ", 5s)) {
    std::fprintf(stderr, "recv did not start\n%s", recv.err_so_far().c_str());
    return 1;
  }
  as_sender();
  quellora_test::ServeNode node(
      {.env = {{"DISPLAY", xvfb.display()}, {"SDL_AUDIODRIVER", "dummy"}}});
  auto panel = quellora_test::Client::open(node.control_port);
  if (!panel) {
    std::fprintf(stderr, "serve did not answer\n%s", node.child->err_so_far().c_str());
    return 1;
  }
  rq::StartSend start;
  start.window = source.id();
  start.to = "127.0.0.1:" + std::to_string(port);
  start.bitrate_mbps = mbits;
  start.fps = fps;
  start.video_route = 10;
  start.audio_route = 11;
  panel->send(start);
  auto reply = panel->until(
      [](const quellora_protocol::Event& e) {
        return std::holds_alternative<ev::Started>(e) || std::holds_alternative<ev::Error>(e);
      },
      10s);
  if (!reply || !std::holds_alternative<ev::Started>(*reply)) {
    std::fprintf(stderr, "start_send: %s\n",
                 reply ? std::get<ev::Error>(*reply).message.c_str() : "no answer");
    return 1;
  }

  as_receiver();
  latency::ScreenReader reader;
  std::optional<xcb_window_t> shown;
  for (int i = 0; i < 500 && !shown; ++i) {
    shown = reader.find("Quellora: video");
    if (!shown) std::this_thread::sleep_for(10ms);
  }
  if (!shown) {
    std::fprintf(stderr, "the receiver's window did not open\n%s", recv.err_so_far().c_str());
    return 1;
  }
  // The node stops a route whose panel has said nothing for 15 s: this one asks for the peer
  // list every two seconds, and reads what the node pushes, for as long as the run lasts.
  std::atomic<bool> done{false};
  std::thread keep_heard([&] {
    while (!done) {
      panel->send(rq::ListPeers{});
      for (const auto until = Clock::now() + 2s; !done && Clock::now() < until;)
        (void)panel->next(200ms);
    }
  });
  // Rate control and the decoder's threads settle, and the encoder has chosen its frame threads.
  std::this_thread::sleep_for(4s);

  // The receiver's window read back to back for READINGS x 40 ms. A picture's first reading
  // against the time it was drawn is its glass to glass (from the source's glass to the
  // receiver's, late by half the time between readings); every reading's age is that of what the
  // receiver shows at a moment, which adds the time each picture stays on the glass.
  std::vector<double> delays, ages;
  int unreadable = 0;
  std::optional<std::uint32_t> last;
  for (const double until = latency::now_ms() + readings * 40.0; latency::now_ms() < until;) {
    if (auto r = reader.counter(*shown, kShownW, kShownH)) {
      // The counter holds whole milliseconds modulo 2^16 of the drawing time.
      const double drawn = static_cast<double>(r->counter) + 0.5;
      const double age = std::fmod(std::fmod(r->at_ms, 65536.0) - drawn + 65536.0, 65536.0);
      if (age < 10'000) {
        ages.push_back(age);
        if (last && *last != r->counter) delays.push_back(age);
        last = r->counter;
      } else {
        ++unreadable;
      }
    } else {
      ++unreadable;
    }
    std::this_thread::sleep_for(500us);
  }
  const quellora_test::pattern::Shot picture = reader.picture(*shown, kShownW, kShownH);
  double psnr = 0;
  quellora_test::pattern::Rgb centres[4]{};
  if (!busy && !picture.rgb.empty()) {  // the still quadrants, shown 1:1
    psnr = quellora_test::pattern::quadrant_psnr(picture, kShownW, kShownH);
    for (int q = 0; q < 4; ++q)
      centres[q] = quellora_test::pattern::quadrant_centre(picture, q, kShownW, kShownH);
  }
  done = true;
  keep_heard.join();
  panel.reset();
  node.kill();
  recv.stop();

  hold_to(cores, 0, cores.size());
  const Parts p = measure_parts(source.id(), mbits);
  if (delays.empty()) {
    std::fprintf(stderr, "no readable reading\n");
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  std::sort(ages.begin(), ages.end());
  const double med = median(delays);
  const double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / delays.size();
  const double sum = p.grab + p.encode + p.decode + p.present;
  std::printf(
      "glass to glass, HEVC %dx%d at %d fps, %u Mbit/s, serve -> recv, source redrawn every "
      "%.1f ms: %zu pictures, %zu readings (%d unreadable)\n",
      W, H, fps, mbits, redraw_ms, delays.size(), ages.size(), unreadable);
  if (sender_cores)
    std::printf("  sender on %zu of the %zu cores, receiver on the other %zu\n", sender_cores,
                cores.size(), cores.size() - sender_cores);
  else
    std::printf("  sender and receiver share the %zu cores\n", cores.size());
  std::printf("  per picture, from the source's glass to the receiver's\n");
  std::printf("  median  %5.2f frames  %6.1f ms\n", med / interval_ms, med);
  std::printf("  mean    %5.2f frames  %6.1f ms\n", mean / interval_ms, mean);
  std::printf("  best    %5.2f frames  %6.1f ms\n", delays.front() / interval_ms, delays.front());
  std::printf("  worst   %5.2f frames  %6.1f ms\n", delays.back() / interval_ms, delays.back());
  // The goals: flat, a median of at most 1 frame and none older than 3; busy, 3.5 and 6.
  const double goal_median = busy ? 3.5 : 1.0, goal_worst = busy ? 6.0 : 3.0;
  std::printf("  goal    median at most %.1f frames (%s), worst at most %.1f (%s)\n", goal_median,
              med / interval_ms <= goal_median ? "met" : "not met", goal_worst,
              delays.back() / interval_ms <= goal_worst ? "met" : "not met");
  std::printf(
      "  age of the receiver's picture at any moment (its time on the glass added): median "
      "%.2f frames, worst %.2f\n",
      median(ages) / interval_ms, ages.back() / interval_ms);
  if (!busy) {
    std::printf("  picture PSNR %5.1f dB; quadrant centres", psnr);
    for (int q = 0; q < 4; ++q)
      std::printf(" %d,%d,%d (want %d,%d,%d)", centres[q].r, centres[q].g, centres[q].b,
                  quellora_test::pattern::quadrant[q].r, quellora_test::pattern::quadrant[q].g,
                  quellora_test::pattern::quadrant[q].b);
    std::printf("\n");
  }
  std::printf("parts (medians, ms)\n");
  std::printf(
      "  between frames   %6.1f\n  grab + convert   %6.1f\n  encode           %6.1f\n"
      "  decode           %6.1f\n  present          %6.1f  (%s renderer)\n  sum              %6.1f "
      " "
      "(%.1f frames)\n",
      p.interval, p.grab, p.encode, p.decode, p.present, p.renderer.c_str(), sum,
      sum / interval_ms);
  return 0;
}
