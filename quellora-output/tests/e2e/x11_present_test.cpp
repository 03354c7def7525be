// The receiver's drawing on a real X server without GPU (Xvfb, where SDL's OpenGL runs on the
// CPU and the software renderer is taken instead): the picture reaches the window as the X server
// holds it, after a size change too.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <optional>

#include "linux/picture.hpp"
#include "quellora_test/xvfb.hpp"
#include "support/frames.hpp"

// Last: it brings Xlib, whose macros clash with GoogleTest.
#include <SDL2/SDL_syswm.h>

namespace {

using namespace quellora_output::test_frames;

struct Rgb {
  int r, g, b;
};

// One pixel of the window, read from the X server.
std::optional<Rgb> server_pixel(xcb_connection_t* c, xcb_window_t w, int x, int y) {
  auto* img = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), 1, 1, ~0u),
      nullptr);
  if (!img) return std::nullopt;
  std::optional<Rgb> out;
  if (xcb_get_image_data_length(img) >= 4) {
    const std::uint8_t* p = xcb_get_image_data(img);
    out = Rgb{p[2], p[1], p[0]};
  }
  std::free(img);
  return out;
}

TEST(X11Present, TheRendererOfChoiceDrawsThePictureIntoTheServersWindow) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  quellora_test::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::unsetenv("SDL_RENDER_DRIVER");  // the product's own choice
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  quellora_output::video::set_present_hints();
  SDL_Window* window = SDL_CreateWindow("present", 0, 0, 320, 180, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_Renderer* renderer = quellora_output::video::make_renderer(window);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  // No GPU here: OpenGL would run on the CPU, so the software renderer is the one taken.
  SDL_RendererInfo info{};
  ASSERT_EQ(SDL_GetRendererInfo(renderer, &info), 0);
  EXPECT_STREQ(info.name, "software");
  SDL_ShowWindow(window);
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window, &wm));
  const auto xid = static_cast<xcb_window_t>(wm.info.x11.window);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  {
    quellora_output::video::Picture picture(renderer);
    // Full size, then a 4:3 picture with padded rows: bars left and right.
    for (auto [w, h, align, bar] : {std::tuple{320, 180, 1, false}, {240, 240, 64, true}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      Frame f = two_colour(AV_PIX_FMT_YUV420P, w, h, align);
      ASSERT_TRUE(picture.upload(*f)) << SDL_GetError();
      picture.draw();
      const auto top = server_pixel(c, xid, 160, 20), bottom = server_pixel(c, xid, 160, 160);
      ASSERT_TRUE(top && bottom);
      EXPECT_GT(top->r, 150);
      EXPECT_LT(top->b, 100);
      EXPECT_GT(bottom->b, 150);
      EXPECT_LT(bottom->r, 100);
      if (bar) {
        const auto side = server_pixel(c, xid, 10, 90);
        ASSERT_TRUE(side);
        EXPECT_LT(side->r + side->g + side->b, 30);
      }
    }
  }
  xcb_disconnect(c);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
