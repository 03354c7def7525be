// `recv` under a burst: a keyframe and the frames after it arrive at once, while the receiver is
// still opening its window. Every one of them must be decoded: a dropped unit would leave the
// picture spoilt (grey) until the next keyframe, and none follows here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "quellora_codec/encoder.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/xvfb.hpp"
#include "quellora_transport/socket.hpp"
#include "support/pattern.hpp"

namespace {

namespace pattern = quellora_test::pattern;
using namespace std::chrono_literals;
using quellora_capture::PixelBuffer;

constexpr int W = 640, H = 360, frames = 40;

// The constants end in .5 so that the cast, which cuts off the fraction, rounds to nearest: black
// gives 16 and white 16.5 + 219.045 = 235, the two levels the counter strip uses.
std::uint8_t luma(pattern::Rgb c) {  // BT.601, video range
  return static_cast<std::uint8_t>(16.5 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b);
}
// The three factors add up to zero, here and in cr, so any grey comes out as 128.
std::uint8_t cb(pattern::Rgb c) {
  return static_cast<std::uint8_t>(128.5 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b);
}
std::uint8_t cr(pattern::Rgb c) {
  return static_cast<std::uint8_t>(128.5 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b);
}

// Above qh the picture is the same in every frame; below it the counter stands in binary, lowest
// bit leftmost, white for one. Frame 39 (100111) has cells 0, 1, 2 and 5 white.
std::shared_ptr<PixelBuffer> picture(std::uint32_t counter) {
  auto p = PixelBuffer::allocate(W, H);
  const int qh = pattern::quadrant_height(H), cell = W / pattern::cells;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      p->data[0][y * p->stride[0] + x] =
          y >= qh ? ((counter >> (x / cell)) & 1 ? 235 : 16)
                  : luma(pattern::quadrant[pattern::quadrant_at(x, y, W, H)]);
  // Chroma has half the resolution both ways: each sample takes the colour at the top left pixel
  // of its 2 x 2 block.
  for (int y = 0; y < H / 2; ++y)
    for (int x = 0; x < W / 2; ++x) {
      const bool strip = y * 2 >= qh;
      const pattern::Rgb c = pattern::quadrant[pattern::quadrant_at(x * 2, y * 2, W, H)];
      p->data[1][y * p->stride[1] + x] = strip ? 128 : cb(c);
      p->data[2][y * p->stride[2] + x] = strip ? 128 : cr(c);
    }
  return p;
}

using quellora_test::free_udp_port;

TEST(RecvBurst, AKeyframeAndTheFramesAfterItArrivingAtOnceAreAllShown) {
  quellora_test::Xvfb xvfb{"1920x1080x24"};
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
  ::unsetenv("PULSE_SERVER");

  // Encoded before anything is sent: frame 0 is the keyframe, then 39 frames referring back.
  std::vector<quellora_codec::mac::Packet> packets;
  {
    // A packet that arrives as an error is left out here and shows up in the count below.
    auto enc = quellora_codec::mac::Encoder::create(
        quellora_codec::Codec::hevc, W, H, 8, 30,
        [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
          if (p) packets.push_back(std::move(*p));
        });
    ASSERT_TRUE(enc.has_value()) << enc.error();
    // Times step by 33'333, a thirtieth of a second in microseconds; only frame 0 asks for a
    // keyframe.
    for (std::uint32_t n = 0; n < frames; ++n)
      ASSERT_TRUE((*enc)->encode(*picture(n), std::int64_t(n) * 33'333, n == 0).has_value());
  }
  ASSERT_EQ(packets.size(), std::size_t(frames));
  ASSERT_TRUE(packets.front().keyframe);

  const std::uint16_t port = free_udp_port();
  quellora_test::Child recv({QUELLORA_BINARY, "recv", "--port", std::to_string(port)});
  // Nothing is sent twice, so sending waits until the receiver has printed its header.
  ASSERT_TRUE(recv.wait_for("detik  route", 5s)) << recv.out_so_far();

  auto sender = quellora_transport::socket::Sender::create(
      quellora_transport::SocketAddress::loopback(port), 10);
  ASSERT_TRUE(sender.has_value());
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // One wall clock time in microseconds serves all 40 frames, which go out without a pause.
  const std::uint64_t now_us = std::uint64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  for (const auto& p : packets)
    ASSERT_TRUE(sender->send_frame(1, p.data, now_us, p.keyframe ? 1 : 0).has_value());

  // The last picture, whole: the pattern and the counter of the last frame.
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::optional<std::uint32_t> counter;
  pattern::Shot shot;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    if (!quellora_test::Xvfb::visible("Quellora: video")) continue;
    // The grab starts at the window's corner, so the picture lies at (0, 0), scaled by two.
    shot = {1280, 720, quellora_test::Xvfb::shot(120, 120, 1280, 720)};
    if (shot.rgb.size() != 1280u * 720u * 3u) continue;
    counter = pattern::read_counter(shot, W, H, {0, 0, 2.0});
    // An empty counter compares unequal, so an unreadable shot just means another try. No frame
    // follows 39, so its picture stays.
    if (counter == std::uint32_t(frames - 1)) break;
  }
  if (const char* keep = std::getenv("QUELLORA_E2E_SHOT")) std::ofstream(keep) << shot.rgb;
  ASSERT_EQ(counter, std::optional<std::uint32_t>(frames - 1));
  // The counter is read from the strip alone; this checks that the coloured quadrants survived
  // too.
  EXPECT_GT(pattern::quadrant_psnr(shot, W, H, {0, 0, 2.0}), 30.0);
}

}  // namespace
