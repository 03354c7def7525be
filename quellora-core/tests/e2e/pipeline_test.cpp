// The whole media path on one machine: a send pipeline captures a pattern window of our own and a
// tone played into one null sink, and sends both over loopback to the `quellora recv` program,
// which shows the picture in its window and plays the sound on another sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quellora_test/ports.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_test/wait.hpp"
#include "quellora_test/xvfb.hpp"
#include "send/pipeline.hpp"
#include "support/pattern.hpp"
#include "support/tone.hpp"
#include "support/window.hpp"

namespace {

namespace fs = std::filesystem;
namespace pattern = quellora_test::pattern;
using namespace std::chrono_literals;
using quellora_test::Child;

using quellora_test::free_udp_port;

// The pattern window is 640 x 360 at (1400, 0); the receiver's window, 1280 x 720 at (120, 120),
// shows it scaled by two beside it, so that one shot holds both.
constexpr int W = 640, H = 360;
constexpr pattern::Place source{1400, 0, 1.0};
constexpr pattern::Place receiver{120, 120, 2.0};
constexpr int kShotW = 2040, kShotH = 840;

pattern::Shot screen_shot() {
  return {kShotW, kShotH, quellora_test::Xvfb::shot(0, 0, kShotW, kShotH)};
}
// A shot of the size asked for (an empty one when the grab failed).
bool whole(const pattern::Shot& s) { return s.rgb.size() == std::size_t(kShotW) * kShotH * 3; }

// The tone: 1050 Hz at half scale, so that a 10 ms chunk holds ten and a half periods and a
// chunk lost or played twice turns it upside down.
constexpr double kTone = 1050;

// What is wrong with a half second of the received tone, if anything. The player passes samples
// on unchanged but for its drift correction, at most one frame in 200 left out or repeated:
// over the half second 120 frames, five crossings, and one more at either end; within 10 ms two
// frames and a half, a third of a radian of phase.
constexpr std::size_t kStretch = 24000, kChunk = 480;
std::string stretch_fault(std::span<const float> all, std::size_t from) {
  const std::span<const float> s = all.subspan(2 * from, 2 * kStretch);
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = 0; i < kStretch; ++i) {
    if (s[2 * i] != s[2 * i + 1]) return "left and right differ at " + std::to_string(from + i);
    energy += double(s[2 * i]) * s[2 * i];
    if (i > 0 && (s[2 * (i - 1)] < 0) != (s[2 * i] < 0)) ++crossings;
  }
  if (std::abs(crossings - static_cast<int>(2 * kTone * kStretch / 48000)) > 7)
    return std::to_string(crossings) + " crossings";
  const double rms = std::sqrt(energy / kStretch);
  if (std::abs(rms - 0.5 / std::sqrt(2.0)) > 0.05) return "level " + std::to_string(rms);
  // From one 10 ms window to the next the phase turns by half a turn.
  double before = tone::phase(s.first(2 * kChunk), kTone);
  for (std::size_t at = kChunk; at + kChunk <= kStretch; at += kChunk) {
    const double now = tone::phase(s.subspan(2 * at, 2 * kChunk), kTone);
    const double step = std::remainder(now - before - M_PI, 2 * M_PI);
    if (std::abs(step) > 0.5)
      return "a jump of " + std::to_string(step) + " rad at " + std::to_string(from + at);
    before = now;
  }
  return "";
}

struct Pipeline : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start";
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
  }
  quellora_test::Xvfb xvfb{"2048x1080x24"};
  quellora_test::Pulse pulse;
};

TEST_F(Pipeline, RecvShowsAndPlaysWhatTheSendPipelineCaptures) {
  // The source window, and the tone played into "cap" for longer than the test can take.
  const quellora_test::TestWindow window = quellora_test::open_test_window(
      {"Pattern", std::to_string(W), std::to_string(H), "pattern", "30", "1400", "0"});
  ASSERT_NE(window.id, 0u) << QUELLORA_TEST_WINDOW;
  const std::uint32_t window_id = window.id;

  const fs::path tone = pulse.dir() / "tone.raw";
  tone::write(tone, kTone, 0.5f, 40);
  Child player = Child::spawn({"pacat", "--playback", "-d", "cap", "--raw", "--format=float32le",
                               "--rate=48000", "--channels=2", tone.string()});

  // The receiver listens; its window stays unmapped while nothing arrives. Its audio buffer
  // outlasts the stalls a machine busy with other tests imposes on either side (a few hundred
  // ms), so that an underrun below means sound that went missing.
  const std::uint16_t port = free_udp_port();
  Child recv({QUELLORA_BINARY, "recv", "--port", std::to_string(port), "--audio-buffer", "500"});
  ASSERT_TRUE(recv.wait_for("buffer : ", 5s)) << recv.out_so_far();
  ASSERT_TRUE(recv.wait_for("detik  route", 2s)) << recv.out_so_far();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(quellora_test::Xvfb::visible("Quellora: video"));

  quellora::send::SendSettings settings;
  settings.window = window_id;
  settings.audio = quellora_capture::mac::audio::Source::device("cap");
  settings.output = quellora_transport::SocketAddress::loopback(port);
  settings.bitrate_mbps = 8;
  settings.fps = 30;
  settings.video_route = 10;
  settings.audio_route = 11;
  const auto started = std::chrono::steady_clock::now();
  auto pipeline = quellora::send::SendPipeline::start(settings);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
  // What the receiver's sink plays, from now on.
  Child rec({"parec", "--device=play.monitor", "--format=float32le", "--rate=48000", "--channels=2",
             "--raw", "--latency-msec=20"});

  // The window appears with the first picture: it is mapped once the picture is drawn, and a
  // busy X server may show the map a moment before the drawing.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!quellora_test::Xvfb::visible("Quellora: video") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(quellora_test::Xvfb::visible("Quellora: video")) << recv.out_so_far();
  pattern::Shot first = screen_shot();
  for (const quellora_test::Deadline drawn(1s);
       !whole(first) || pattern::quadrant_psnr(first, W, H, receiver) <= 30.0;) {
    if (drawn.passed()) break;
    first = screen_shot();
  }
  ASSERT_TRUE(whole(first));
  if (const char* keep = std::getenv("QUELLORA_E2E_SHOT")) std::ofstream(keep) << first.rgb;
  EXPECT_GT(pattern::quadrant_psnr(first, W, H, receiver), 30.0);
  for (int q = 0; q < 4; ++q) {
    const pattern::Rgb got = pattern::quadrant_centre(first, q, W, H, receiver);
    const pattern::Rgb want = pattern::quadrant[q];
    EXPECT_NEAR(got.r, want.r, 16) << "quadrant " << q;
    EXPECT_NEAR(got.g, want.g, 16) << "quadrant " << q;
    EXPECT_NEAR(got.b, want.b, 16) << "quadrant " << q;
  }
  const auto c1 = pattern::read_counter(first, W, H, receiver);
  const auto s1 = pattern::read_counter(first, W, H, source);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(s1.has_value());
  EXPECT_LE(*c1, *s1);

  // The picture is live: it follows its source, which every shot holds beside it. The receiver
  // never shows a frame the source has not drawn, never goes back, and soon shows what the
  // source showed at the first shot, however slowly a busy machine lets either of them run.
  bool caught_up = false;
  pattern::Shot later;
  for (const quellora_test::Deadline deadline(10s); !caught_up && !deadline.passed();) {
    later = screen_shot();
    if (!whole(later)) continue;
    const auto c = pattern::read_counter(later, W, H, receiver);
    const auto s = pattern::read_counter(later, W, H, source);
    if (!c || !s) continue;  // a picture caught while it changed
    EXPECT_LE(*c, *s);
    EXPECT_GE(*c, *c1);
    caught_up = *c >= *s1 && *c > *c1;
  }
  ASSERT_TRUE(caught_up) << "the receiver's picture stands still";
  EXPECT_GT(pattern::quadrant_psnr(later, W, H, receiver), 30.0);

  // The tone comes out of the receiver's sink. However late it begins (the sink it is captured
  // from may have rendered it ahead before the capture started), once it has, a half second of
  // the received samples holds it exactly as it was sent. A machine too busy to serve the
  // sound server's and our threads in time costs glitches (the capture drops rather than
  // delays); a fault that recurs leaves no clean half second.
  constexpr std::size_t kSettle = 9600;  // the first 200 ms, while the jitter buffer fills
  std::size_t from = 0, settled = 0;
  bool clean = false;
  std::string faults;
  for (const quellora_test::Deadline deadline(20s); !clean && !deadline.passed();) {
    std::this_thread::sleep_for(100ms);
    const std::string pcm = rec.out_so_far();
    const auto* s = reinterpret_cast<const float*>(pcm.data());
    const std::span<const float> all(s, pcm.size() / 4);
    const std::size_t frames = all.size() / 2;
    if (from == 0) {
      const std::size_t onset = tone::onset(all, kTone, 0.5f);
      if (onset == frames) continue;
      from = settled = onset + kSettle;
    }
    while (!clean && from + kStretch <= frames) {
      const std::string f = stretch_fault(all, from);
      clean = f.empty();
      if (clean) break;
      if (faults.size() < 400) faults += f + "; ";
      from += kChunk;
    }
  }
  rec.stop();
  ASSERT_TRUE(clean) << "no clean half second in " << (from - settled) / 48
                     << " ms of the tone: " << faults;

  // The statistics: video and audio arrive, nothing is lost, the player never runs dry; and the
  // sender saw no error.
  // (A line per route and second of the receiver's; a busy machine may skip a second.)
  struct Line {
    unsigned long long second = 0, lost = 0, reordered = 0, underruns = 0;
    unsigned route = 0, chunks = 0;
    float fps = 0, mbits = 0, buffer = 0;
  };
  auto lines = [](const std::string& out) {
    std::vector<Line> all;
    for (std::size_t at = 0; (at = out.find('\n', at)) != std::string::npos;) {
      Line l;
      if (out.find('\n', ++at) != std::string::npos &&
          std::sscanf(out.c_str() + at, "%llu %u %f %f %llu/%llu %u %f %llu", &l.second, &l.route,
                      &l.fps, &l.mbits, &l.lost, &l.reordered, &l.chunks, &l.buffer,
                      &l.underruns) == 9)
        all.push_back(l);
    }
    return all;
  };
  ASSERT_TRUE(recv.wait_until(
      [&](const std::string& out) {
        return std::ranges::any_of(lines(out),
                                   [](const Line& l) { return l.route == 11 && l.second >= 4; });
      },
      6s))
      << recv.out_so_far();
  const std::string seen = recv.out_so_far();
  bool video_seen = false, audio_seen = false;
  for (const Line& l : lines(seen)) {
    if (l.second < 3) continue;
    EXPECT_EQ(l.lost, 0u) << seen;
    EXPECT_EQ(l.underruns, 0u) << seen;
    if (l.route == 10 && l.fps > 0) video_seen = true;
    if (l.route == 11 && l.chunks > 0) audio_seen = true;
  }
  EXPECT_TRUE(video_seen && audio_seen) << seen;
  EXPECT_EQ((*pipeline)->stop(), std::nullopt);

  // The rates asked for, counted in what was sent: never more than 30 frames and 100 chunks a
  // second of the pipeline's life (a busy machine makes them fewer, never more), and at least
  // what the receiver was seen to show and play. The capture's sound may begin up to 120 ms before
  // it opened (it mixes 20 ms behind, and 100 ms behind while no stream has delivered yet): 12
  // chunks more.
  const double lived =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto frames = (*pipeline)->shared()->video_frames.load();
  const auto chunks = (*pipeline)->shared()->audio_chunks.load();
  EXPECT_LE(double(frames), lived * 30 + 1) << lived << " s";
  EXPECT_LE(double(chunks), lived * 100 + 13) << lived << " s";
  EXPECT_GE(frames, 2u);                 // the picture changed on the receiver
  EXPECT_GE(chunks, kStretch / kChunk);  // the clean half second
}

}  // namespace
