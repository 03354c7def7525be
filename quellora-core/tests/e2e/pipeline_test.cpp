// The whole media path on one machine: a send pipeline captures a pattern window of our own and a
// tone played into one null sink, and sends both over loopback to the `quellora recv` program,
// which shows the picture in its window and plays the sound on another sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "quellora_test/ports.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_test/xvfb.hpp"
#include "send/pipeline.hpp"
#include "support/pattern.hpp"
#include "support/window.hpp"

namespace {

namespace fs = std::filesystem;
namespace pattern = quellora_test::pattern;
using namespace std::chrono_literals;
using quellora_test::Child;

using quellora_test::free_udp_port;

// The pattern window is 640 x 360; the receiver's window, 1280 x 720 at (120, 120), shows it
// scaled by two; shots are cut to that window.
constexpr int W = 640, H = 360;
constexpr pattern::Place receiver{0, 0, 2.0};

pattern::Shot receiver_shot() {
  return {1280, 720, quellora_test::Xvfb::shot(120, 120, 1280, 720)};
}

struct Pipeline : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start";
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
  }
  quellora_test::Xvfb xvfb{"1920x1080x24"};
  quellora_test::Pulse pulse;
};

TEST_F(Pipeline, RecvShowsAndPlaysWhatTheSendPipelineCaptures) {
  // The source window, and twenty seconds of a 1 kHz tone at half scale played into "cap".
  const quellora_test::TestWindow window = quellora_test::open_test_window(
      {"Pattern", std::to_string(W), std::to_string(H), "pattern", "30", "0", "0"});
  ASSERT_NE(window.id, 0u) << QUELLORA_TEST_WINDOW;
  const std::uint32_t window_id = window.id;

  const fs::path tone = pulse.dir() / "tone.raw";
  {
    std::vector<float> pcm(48000 * 2 * 20);
    for (std::size_t i = 0; i < pcm.size() / 2; ++i)
      pcm[2 * i] = pcm[2 * i + 1] =
          0.5f * std::sin(2.0f * float(M_PI) * 1000.0f * static_cast<float>(i % 48) / 48000.0f);
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()),
               static_cast<std::streamsize>(pcm.size() * sizeof(float)));
  }
  Child player = Child::spawn({"pacat", "--playback", "-d", "cap", "--raw", "--format=float32le",
                               "--rate=48000", "--channels=2", tone.string()});

  // The receiver listens; its window stays unmapped while nothing arrives.
  const std::uint16_t port = free_udp_port();
  Child recv({QUELLORA_BINARY, "recv", "--port", std::to_string(port)});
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
  auto pipeline = quellora::send::SendPipeline::start(settings);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error();

  // The window appears with the first picture: the first shot that sees it mapped already
  // holds the pattern.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!quellora_test::Xvfb::visible("Quellora: video") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(quellora_test::Xvfb::visible("Quellora: video")) << recv.out_so_far();
  const pattern::Shot first = receiver_shot();
  ASSERT_EQ(first.rgb.size(), 1280u * 720u * 3u);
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
  ASSERT_TRUE(c1.has_value());

  // The picture is live: the counter advances by about the time between the shots.
  const auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const pattern::Shot second = receiver_shot();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  const auto c2 = pattern::read_counter(second, W, H, receiver);
  ASSERT_TRUE(c2.has_value());
  EXPECT_GT(*c2, *c1);
  EXPECT_NEAR(double(*c2 - *c1), seconds * 30, 12);
  EXPECT_GT(pattern::quadrant_psnr(second, W, H, receiver), 30.0);

  // The tone comes out of the receiver's sink: half a second of it, after a second of playing.
  Child rec({"parec", "--device=play.monitor", "--format=float32le", "--rate=48000", "--channels=2",
             "--raw", "--latency-msec=20"});
  rec.wait_until([](const std::string& out) { return out.size() >= 48000u * 8u; }, 5s);
  const std::string pcm = rec.out_so_far();
  rec.stop();
  ASSERT_GE(pcm.size(), 48000u * 8u);
  const auto* s = reinterpret_cast<const float*>(pcm.data());
  const std::size_t frames = pcm.size() / 8, from = frames - 24000;
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = from; i < frames; ++i) {
    energy += double(s[2 * i]) * s[2 * i];
    if (i > from && (s[2 * (i - 1)] < 0) != (s[2 * i] < 0)) ++crossings;
    EXPECT_EQ(s[2 * i], s[2 * i + 1]) << "left and right differ at " << i;
    if (s[2 * i] != s[2 * i + 1]) break;
  }
  EXPECT_NEAR(std::sqrt(energy / 24000), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(crossings, 1000, 30);  // 1 kHz over half a second

  // The statistics: video at the sent rate, audio at 100 chunks a second, nothing lost, no
  // underrun; and the sender saw no error.
  ASSERT_TRUE(recv.wait_for("\n    4     11", 6s)) << recv.out_so_far();
  ASSERT_TRUE(recv.wait_for("\n", 1s));
  const std::string seen = recv.out_so_far();
  bool video_seen = false, audio_seen = false;
  for (std::size_t at = 0; (at = seen.find('\n', at)) != std::string::npos;) {
    unsigned long long second = 0, lost = 0, reordered = 0, underruns = 0;
    unsigned route = 0, chunks = 0;
    float fps = 0, mbits = 0, buffer = 0;
    if (std::sscanf(seen.c_str() + ++at, "%llu %u %f %f %llu/%llu %u %f %llu", &second, &route,
                    &fps, &mbits, &lost, &reordered, &chunks, &buffer, &underruns) != 9 ||
        second < 3)
      continue;
    EXPECT_EQ(lost, 0u) << seen;
    EXPECT_EQ(underruns, 0u) << seen;
    if (route == 10) {
      video_seen = true;
      // 30 fps asked; a machine busy with other tests may deliver fewer, never more.
      EXPECT_GE(fps, 12) << seen;
      EXPECT_LE(fps, 34) << seen;
    } else if (route == 11) {
      audio_seen = true;
      EXPECT_NEAR(chunks, 100, 10) << seen;
    }
  }
  EXPECT_TRUE(video_seen && audio_seen) << seen;
  EXPECT_EQ((*pipeline)->stop(), std::nullopt);
  EXPECT_GT((*pipeline)->shared()->video_frames.load(), 30u);
  EXPECT_GT((*pipeline)->shared()->audio_chunks.load(), 100u);
}

}  // namespace
