// Capture of real windows under an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "quellora_capture/video.hpp"
#include "quellora_test/xvfb.hpp"
#include "support/window.hpp"

namespace {

using namespace quellora_capture;
using namespace quellora_capture::mac::video;
using namespace std::chrono_literals;
using quellora_test::TestWindow;

TestWindow open_window(const std::string& title, int w, int h, bool square = true) {
  std::vector<std::string> args{title, std::to_string(w), std::to_string(h)};
  if (!square) args.push_back("plain");
  return quellora_test::open_test_window(std::move(args));
}

float luma_at_centre(const PixelBuffer& f) {
  return f.data[0][(f.height / 2) * f.stride[0] + f.width / 2];
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start"; }
  quellora_test::Xvfb xvfb_;
};

TEST_F(X11Capture, ListsTheTestWindowAndHidesOurOwn) {
  TestWindow game = open_window("Test Game", 320, 240);
  TestWindow ours = open_window("Quellora: video", 320, 240);
  TestWindow tiny = open_window("Tiny", 40, 300);
  ASSERT_NE(game.id, 0u);
  std::this_thread::sleep_for(200ms);
  auto list = windows();
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), (MacWindow{"Test Game", "TestWindow", game.id, game.child.pid()}));
}

TEST_F(X11Capture, CapturesAnOccludedWindowAtTheRequestedRateAndSize) {
  TestWindow game = open_window("Test Game", 320, 240);
  ASSERT_NE(game.id, 0u);
  std::this_thread::sleep_for(200ms);
  // A bigger plain window on top hides the game completely.
  TestWindow cover = open_window("Cover", 640, 480, false);
  std::this_thread::sleep_for(200ms);

  std::mutex m;
  int frames = 0;
  std::uint32_t w = 0, h = 0;
  float centre = 0, corner = 255;
  auto cap = VideoCapture::start(game.id, 30, [&](const PixelBufferRef& f, std::int64_t) {
    std::lock_guard lock(m);
    ++frames;
    w = f->width, h = f->height;
    centre = luma_at_centre(*f);
    corner = f->data[0][0];
  });
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_EQ((*cap)->width(), 320u);
  EXPECT_EQ((*cap)->height(), 240u);
  std::this_thread::sleep_for(1000ms);
  cap->reset();

  std::lock_guard lock(m);
  EXPECT_GE(frames, 24);
  EXPECT_LE(frames, 32);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  EXPECT_GE(centre, 230);  // the white square, although another window covers it
  EXPECT_LT(corner, 200);
}

// The counter of the test window's pattern in a captured frame, read from the luma of its
// black and white cells; nothing when a cell is neither (a frame caught mid-draw).
std::optional<std::uint32_t> counter_of(const PixelBuffer& f) {
  const int strip = static_cast<int>(f.height) / 6, qh = static_cast<int>(f.height) - strip;
  const int row = qh + strip / 2, cell_w = static_cast<int>(f.width) / 16;
  std::uint32_t v = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const int y = f.data[0][row * f.stride[0] + bit * cell_w + cell_w / 2];
    if (y > 60 && y < 180) return std::nullopt;
    if (y >= 180) v |= 1u << bit;
  }
  return v;
}

// A window whose picture changes every 143 ms, captured at 10 fps: each new picture is grabbed
// as it is drawn, not on the next 100 ms tick. The counter's pictures are drawn at a steady
// pace, so how long each took to be grabbed, less the least of them, is how long it waited.
TEST_F(X11Capture, ANewPictureIsGrabbedWhenItIsDrawn) {
  TestWindow game = quellora_test::open_test_window({"Test Game", "320", "240", "pattern", "7"});
  ASSERT_NE(game.id, 0u);
  std::this_thread::sleep_for(200ms);
  std::mutex m;
  std::map<std::uint32_t, std::int64_t> first_seen;  // counter -> its first frame's time
  int frames = 0;
  auto cap = VideoCapture::start(game.id, 10, [&](const PixelBufferRef& f, std::int64_t pts) {
    std::lock_guard lock(m);
    ++frames;
    if (auto n = counter_of(*f)) first_seen.emplace(*n, pts);
  });
  ASSERT_TRUE(cap.has_value()) << cap.error();
  std::this_thread::sleep_for(3500ms);
  cap->reset();

  std::lock_guard lock(m);
  ASSERT_GE(first_seen.size(), 15u);
  // A still window would be grabbed 10 times a second; this one about 7.
  EXPECT_LE(frames, 33);
  std::vector<double> waited;
  for (const auto& [n, pts] : first_seen) waited.push_back(pts / 1000.0 - n * (1000.0 / 7));
  const double least = *std::ranges::min_element(waited);
  for (double& w : waited) w -= least;
  std::ranges::sort(waited);
  // On a 100 ms tick they would wait 50 ms on average.
  EXPECT_LT(waited[waited.size() / 2], 20.0) << testing::PrintToString(waited);
}

TEST_F(X11Capture, AClosedWindowIsGone) {
  std::uint32_t id = 0;
  {
    TestWindow game = open_window("Test Game", 320, 240);
    id = game.id;
  }
  std::this_thread::sleep_for(200ms);
  auto cap = VideoCapture::start(id, 30, [](const PixelBufferRef&, std::int64_t) {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(), "that window no longer exists; reload the source list");
}

}  // namespace
