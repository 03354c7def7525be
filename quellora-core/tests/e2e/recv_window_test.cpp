// `recv` end to end under Xvfb and a private PulseAudio: HEVC from our encoder and a tone, sent
// over loopback, come out as a window that shows the pattern and a running counter, and as sound
// on the receiver's sink.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quellora_codec/encoder.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_test/xvfb.hpp"
#include "quellora_transport/address.hpp"
#include "quellora_transport/socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quellora_capture::PixelBuffer;

using quellora_test::Child;
using quellora_test::free_udp_port;

std::uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// The picture: four coloured quadrants above a strip of 16 counter bits (white = 1).
constexpr std::uint32_t W = 640, H = 360, strip = 40, bit_w = 40;
struct Yuv {
  std::uint8_t y, u, v;
};
constexpr Yuv quadrant[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {170, 166, 16}};

std::shared_ptr<PixelBuffer> picture(std::uint32_t counter) {
  auto p = PixelBuffer::allocate(W, H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t luma;
      if (y >= H - strip)
        luma = (counter >> (x / bit_w)) & 1 ? 235 : 16;
      else
        luma = quadrant[(y >= (H - strip) / 2) * 2 + (x >= W / 2)].y;
      p->data[0][y * p->stride[0] + x] = luma;
    }
  for (std::uint32_t y = 0; y < H / 2; ++y)
    for (std::uint32_t x = 0; x < W / 2; ++x) {
      std::uint32_t fy = y * 2, fx = x * 2;
      Yuv q = quadrant[(fy >= (H - strip) / 2) * 2 + (fx >= W / 2)];
      bool in_strip = fy >= H - strip;
      p->data[1][y * p->stride[1] + x] = in_strip ? 128 : q.u;
      p->data[2][y * p->stride[2] + x] = in_strip ? 128 : q.v;
    }
  return p;
}

struct Rgb {
  double r, g, b;
};
Rgb to_rgb(Yuv c) {  // BT.601, video range
  double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
  auto cl = [](double x) { return std::clamp(x, 0.0, 255.0); };
  return {cl(y + 1.596 * v), cl(y - 0.392 * u - 0.813 * v), cl(y + 2.017 * u)};
}

struct Shot {
  int w = 0, h = 0;
  std::string rgb;
  Rgb at(int x, int y) const {
    auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (y * w + x) * 3;
    return {double(p[0]), double(p[1]), double(p[2])};
  }
};

struct Servers : ::testing::Test {
  quellora_test::Xvfb xvfb{"1920x1080x24"};
  quellora_test::Pulse pulse;  // the receiver plays on its default sink, "play"

  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/pulseaudio", X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and pulseaudio";
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start";
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
  }

  bool receiver_visible() { return quellora_test::Xvfb::visible("Quellora: video"); }

  Shot screenshot(int x, int y, int w, int h) {
    Shot s{w, h, quellora_test::Xvfb::shot(x, y, w, h)};
    EXPECT_EQ(s.rgb.size(), static_cast<std::size_t>(w * h * 3));
    return s;
  }
};

// The counter read back from the strip of a 2x-scaled picture in the shot.
std::uint32_t read_counter(const Shot& s) {
  std::uint32_t v = 0;
  for (int bit = 0; bit < 16; ++bit) {
    Rgb c = s.at((bit * bit_w + bit_w / 2) * 2, (H - strip / 2) * 2);
    if (c.g > 128) v |= 1u << bit;
  }
  return v;
}

TEST_F(Servers, RecvShowsThePictureOnlyOnceItArrivesAndPlaysTheSound) {
  std::uint16_t port = free_udp_port();
  // A fresh program, not a fork: the player's sound library must start in a
  // process of its own.
  Child recv({QUELLORA_BINARY, "recv", "--port", std::to_string(port), "--audio-buffer", "120"},
             {.err = quellora_test::Stream::inherit});
  ASSERT_TRUE(recv.wait_for("buffer : ", 5s)) << recv.out_so_far();
  EXPECT_NE(recv.out_so_far().find("dengar : UDP port " + std::to_string(port) +
                                   ", semua alamat. Hentikan dengan Ctrl+C.\n"),
            std::string::npos);
  EXPECT_TRUE(recv.wait_for("detik  route  fps    Mbit/s", 2s));
  EXPECT_FALSE(receiver_visible());

  // Video at 30 fps with a keyframe each second, and a 1 kHz tone in 10 ms chunks.
  auto dest = quellora_transport::SocketAddress::loopback(port);
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> sent{0};
  std::thread video([&] {
    auto sender = quellora_transport::socket::Sender::create(dest, 10);
    ASSERT_TRUE(sender.has_value());
    std::vector<quellora_codec::mac::Packet> out;
    auto enc = quellora_codec::mac::Encoder::create(
        quellora_codec::Codec::hevc, W, H, 8, 30,
        [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
          if (p) out.push_back(std::move(*p));
        });
    ASSERT_TRUE(enc.has_value()) << enc.error();
    for (std::uint32_t n = 0; !stop; ++n) {
      ASSERT_TRUE((*enc)->encode(*picture(n), static_cast<std::int64_t>(mono_us()), n % 30 == 0));
      for (auto& p : out) (void)sender->send_frame(1, p.data, mono_us(), p.keyframe ? 1 : 0);
      out.clear();
      sent = n;
      std::this_thread::sleep_for(33ms);
    }
  });
  std::thread audio([&] {
    auto sender = quellora_transport::socket::Sender::create(dest, 11);
    ASSERT_TRUE(sender.has_value());
    std::vector<float> chunk(960);
    std::uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      for (std::size_t i = 0; i < 480; ++i, ++frame) {
        float v = 0.5f * std::sin(2 * M_PI * 1000.0 * double(frame) / 48000.0);
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                          chunk.size() * 4);
      (void)sender->send_frame(2, bytes, mono_us(), 0);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread &a, &b;
    ~Join() {
      stop = true;
      a.join();
      b.join();
    }
  } join{stop, video, audio};

  ASSERT_TRUE(recv.wait_for("tampil : route 10, \"Quellora: video\"\n", 10s)) << recv.out_so_far();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(receiver_visible());

  // The window sits at (120, 120), 1280 x 720: the 640 x 360 picture scaled by two. The first
  // pictures may still be coarse while the encoder's rate control settles: allow a moment.
  auto psnr_of = [&](const Shot& shot) {
    double se = 0;
    int n = 0;
    for (int y = 0; y < int(H - strip); y += 4)
      for (int x = 0; x < int(W); x += 4) {
        Rgb want = to_rgb(quadrant[(y >= int(H - strip) / 2) * 2 + (x >= int(W) / 2)]);
        Rgb got = shot.at(x * 2 + 1, y * 2 + 1);
        se += (want.r - got.r) * (want.r - got.r) + (want.g - got.g) * (want.g - got.g) +
              (want.b - got.b) * (want.b - got.b);
        n += 3;
      }
    return 10 * std::log10(255.0 * 255.0 / std::max(se / n, 1e-9));
  };
  Shot first = screenshot(120, 120, 1280, 720);
  for (int i = 0; i < 30 && psnr_of(first) <= 25.0; ++i) {
    std::this_thread::sleep_for(100ms);
    first = screenshot(120, 120, 1280, 720);
  }
  if (const char* keep = std::getenv("QUELLORA_E2E_SHOT")) std::ofstream(keep) << first.rgb;
  EXPECT_GT(psnr_of(first), 25.0) << recv.out_so_far();
  for (int q = 0; q < 4; ++q) {
    Rgb want = to_rgb(quadrant[q]);
    Rgb got = first.at(((q % 2) * 320 + 160) * 2, ((q / 2) * 160 + 80) * 2);
    EXPECT_NEAR(got.r, want.r, 20) << "quadrant " << q;
    EXPECT_NEAR(got.g, want.g, 20) << "quadrant " << q;
    EXPECT_NEAR(got.b, want.b, 20) << "quadrant " << q;
  }
  std::uint32_t c1 = read_counter(first);
  EXPECT_LE(c1, sent.load());
  std::this_thread::sleep_for(500ms);
  std::uint32_t c2 = read_counter(screenshot(120, 120, 1280, 720));
  EXPECT_GT(c2, c1);

  // The tone comes out of the sink the receiver plays on.
  Child rec({"parec", "--device=play.monitor", "--format=float32le", "--rate=48000", "--channels=2",
             "--raw", "--latency-msec=20"});
  rec.wait_until([](const std::string& out) { return out.size() >= 48000 * 8; }, 5s);
  const std::string pcm = rec.out_so_far();
  rec.stop();
  ASSERT_GE(pcm.size(), 48000u * 4);
  const float* s = reinterpret_cast<const float*>(pcm.data());
  std::size_t frames = pcm.size() / 8;
  // Look at the last half second: the player has long finished prebuffering.
  double energy = 0;
  int crossings = 0;
  std::size_t from = frames - 24000;
  for (std::size_t i = from; i < frames; ++i) {
    energy += double(s[2 * i]) * s[2 * i];
    if (i > from && (s[2 * (i - 1)] < 0) != (s[2 * i] < 0)) ++crossings;
  }
  double rms = std::sqrt(energy / 24000);
  EXPECT_GT(rms, 0.25);
  EXPECT_NEAR(crossings, 1000, 60);  // 1 kHz over half a second

  ASSERT_TRUE(recv.wait_for("     11      0", 5s))
      << recv.out_so_far();  // a statistics line for audio
}

}  // namespace
