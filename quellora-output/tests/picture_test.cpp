// The receiver's upload and drawing, on SDL's display-less driver: pictures of the decoder's
// layouts, with padded rows, odd sizes and size changes between pictures, read back from the
// window as drawn.
#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <memory>

#include "linux/picture.hpp"
#include "support/frames.hpp"

namespace {

using quellora_output::video::Picture;
using namespace quellora_output::test_frames;

class PictureTest : public ::testing::Test {
 protected:
  static constexpr int win_w = 320, win_h = 180;

  void SetUp() override {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    quellora_output::video::set_present_hints();
    window_ = SDL_CreateWindow("picture", 0, 0, win_w, win_h, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    renderer_ = quellora_output::video::make_renderer(window_);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    picture_ = std::make_unique<Picture>(renderer_);
  }
  void TearDown() override {
    picture_.reset();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  struct Rgb {
    int r, g, b;
  };
  Rgb pixel(int x, int y) {
    Uint32 p = 0;
    SDL_Rect one{x, y, 1, 1};
    EXPECT_EQ(SDL_RenderReadPixels(renderer_, &one, SDL_PIXELFORMAT_ARGB8888, &p, 4), 0);
    return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
  }
  static bool is_red(Rgb c) { return c.r > 150 && c.g < 100 && c.b < 100; }
  static bool is_blue(Rgb c) { return c.b > 150 && c.r < 100; }
  static bool is_black(Rgb c) { return c.r < 10 && c.g < 10 && c.b < 10; }

  // The drawn picture fills `dst` of the window: red above its middle, blue below, black around.
  void expect_drawn(SDL_Rect dst, const std::string& what) {
    SCOPED_TRACE(what);
    const int cx = dst.x + dst.w / 2;
    EXPECT_TRUE(is_red(pixel(cx, dst.y + dst.h / 10)));
    EXPECT_TRUE(is_red(pixel(dst.x + 2, dst.y + dst.h * 4 / 10)));
    EXPECT_TRUE(is_blue(pixel(cx, dst.y + dst.h * 6 / 10)));
    EXPECT_TRUE(is_blue(pixel(dst.x + dst.w - 3, dst.y + dst.h - 3)));
    if (dst.x > 2) {
      EXPECT_TRUE(is_black(pixel(dst.x / 2, win_h / 2)));
    }
    if (dst.y > 2) {
      EXPECT_TRUE(is_black(pixel(win_w / 2, dst.y / 2)));
    }
  }

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::unique_ptr<Picture> picture_;
};

TEST_F(PictureTest, DrawsEveryLayoutSizeAndStrideAsItChangesBetweenPictures) {
  struct Case {
    AVPixelFormat format;
    int w, h, align;
    SDL_Rect dst;  // where it lands in the 320 x 180 window
  };
  // One after another into the same texture: each row changes the size, the layout or the
  // stride, so every row also checks that the texture is remade.
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, 320, 180, 1, {0, 0, 320, 180}},
      {AV_PIX_FMT_YUV420P, 320, 240, 64, {40, 0, 240, 180}},  // 4:3, bars left and right
      {AV_PIX_FMT_YUV420P, 321, 241, 64, {40, 0, 239, 180}},  // odd, padded rows
      {AV_PIX_FMT_NV12, 322, 180, 64, {0, 1, 320, 178}},      // interleaved chroma
      {AV_PIX_FMT_YUVJ420P, 640, 180, 32, {0, 45, 320, 90}},  // wide, bars above and below
      {AV_PIX_FMT_NV12, 97, 55, 128, {1, 0, 317, 180}},       // odd, padding wider than rows
      {AV_PIX_FMT_YUV420P, 1280, 720, 64, {0, 0, 320, 180}},  // scaled down
  };
  for (const Case& c : cases) {
    const std::string what =
        std::to_string(c.w) + "x" + std::to_string(c.h) + " " + av_get_pix_fmt_name(c.format);
    Frame f = two_colour(c.format, c.w, c.h, c.align);
    ASSERT_TRUE(f) << what;
    ASSERT_TRUE(picture_->upload(*f)) << what << ": " << SDL_GetError();
    picture_->draw();
    expect_drawn(c.dst, what);
  }
}

TEST_F(PictureTest, AFormatItCannotTakeKeepsThePreviousPicture) {
  Frame first = two_colour(AV_PIX_FMT_YUV420P, 320, 180, 1);
  ASSERT_TRUE(picture_->upload(*first));
  Frame other(av_frame_alloc());
  other->format = AV_PIX_FMT_YUV444P;
  other->width = 64;
  other->height = 64;
  ASSERT_GE(av_frame_get_buffer(other.get(), 0), 0);
  EXPECT_FALSE(picture_->upload(*other));
  EXPECT_TRUE(picture_->has_picture());
  picture_->draw();
  expect_drawn({0, 0, 320, 180}, "after the refused picture");
}

TEST_F(PictureTest, NothingUploadedDrawsBlack) {
  EXPECT_FALSE(picture_->has_picture());
  picture_->draw();
  EXPECT_TRUE(is_black(pixel(win_w / 2, win_h / 2)));
}

}  // namespace
