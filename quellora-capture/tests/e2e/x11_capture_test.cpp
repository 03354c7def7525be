// Capture of real windows under an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <atomic>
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
