// A window of our own for capture tests: `test_window TITLE WIDTH HEIGHT [plain]`
// prints its window id, then repaints in a colour that changes every frame,
// with a white square in the centre unless "plain".
// `test_window TITLE WIDTH HEIGHT pattern [FPS [X Y]]` draws the fixed pattern of
// support/pattern.hpp instead, its counter counting FPS (default 60) times a second.
// `test_window TITLE WIDTH HEIGHT still` draws colour bars once and never changes them
// (a paused game, a menu).
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/pattern.hpp"
#include "support/window_names.hpp"

namespace {

std::uint32_t pixel(quellora_test::pattern::Rgb c) {
  return static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
}

void fill(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, std::uint32_t colour, int x,
          int y, int w, int h) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
  const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(c, d, gc, 1, &r);
}

// The pattern is drawn off screen and copied in one request, so no grab sees half a counter.
int run_pattern(xcb_connection_t* c, xcb_screen_t* s, xcb_window_t win, xcb_gcontext_t gc, int w,
                int h, int fps) {
  namespace p = quellora_test::pattern;
  const xcb_pixmap_t pix = xcb_generate_id(c);
  xcb_create_pixmap(c, s->root_depth, pix, win, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h));
  const int qh = p::quadrant_height(h);
  for (int q = 0; q < 4; ++q) {
    const int x0 = (q % 2) ? w / 2 : 0, y0 = (q / 2) ? qh / 2 : 0;
    const int x1 = (q % 2) ? w : w / 2, y1 = (q / 2) ? qh : qh / 2;
    fill(c, pix, gc, pixel(p::quadrant[q]), x0, y0, x1 - x0, y1 - y0);
  }
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  const auto start = std::chrono::steady_clock::now();
  const int cell_w = w / p::cells;
  for (std::uint32_t n = 0;; ++n) {
    fill(c, pix, gc, 0, 0, qh, w, h - qh);
    for (int bit = 0; bit < p::cells; ++bit)
      if ((n >> bit) & 1) fill(c, pix, gc, 0xffffff, bit * cell_w, qh, cell_w, h - qh);
    xcb_copy_area(c, pix, win, gc, 0, 0, 0, 0, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(h));
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_until(start + period * (n + 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string title = argv[1];
  const std::string mode = argc > 4 ? argv[4] : "";
  const bool square = mode != "plain";
  const int fps = argc > 5 ? std::max(1, std::atoi(argv[5])) : 60;
  const auto x = static_cast<std::int16_t>(argc > 7 ? std::atoi(argv[6]) : 10);
  const auto y = static_cast<std::int16_t>(argc > 7 ? std::atoi(argv[7]) : 10);
  const auto w = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto h = static_cast<std::uint16_t>(std::atoi(argv[3]));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {s->black_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, x, y, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL, values);
  quellora_test::name_window(c, win, title, "testwin", "TestWindow");
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  xcb_flush(c);
  std::printf("%u\n", win);
  std::fflush(stdout);
  if (mode == "pattern") return run_pattern(c, s, win, gc, w, h, fps);
  if (mode == "still") {
    const std::uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
    xcb_change_window_attributes(c, win, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t bars[] = {0xc0c0c0, 0xc0c000, 0x00c0c0, 0x00c000,
                                  0xc000c0, 0xc00000, 0x0000c0};
    const int n = static_cast<int>(std::size(bars));
    // Drawn again only when the server asks (an exposure), with the same bars.
    for (bool first = true;; first = false) {
      if (!first) {
        xcb_generic_event_t* e = xcb_wait_for_event(c);
        if (e == nullptr) return 0;
        std::free(e);
      }
      for (int i = 0; i < n; ++i)
        fill(c, win, gc, bars[i], w * i / n, 0, w * (i + 1) / n - w * i / n, h);
      xcb_flush(c);
    }
  }
  for (std::uint32_t n = 0;; ++n) {
    const std::uint32_t colour = ((n * 40) & 0xff) << 16 | 0x8000 | ((255 - n * 40) & 0xff);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{0, 0, w, h};
    xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    // A white square in the centre: the capture must see it.
    if (square) {
      const std::uint32_t white = 0xffffff;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
      const xcb_rectangle_t sq{static_cast<std::int16_t>(w / 2 - 20),
                               static_cast<std::int16_t>(h / 2 - 20), 40, 40};
      xcb_poly_fill_rectangle(c, win, gc, 1, &sq);
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
