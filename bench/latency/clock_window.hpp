#pragma once

// The source of the latency run: a window whose counter strip shows the monotonic clock in
// milliseconds (modulo 2^16, the pattern's 16 cells), redrawn at a steady pace (every two
// milliseconds unless asked otherwise) above the pattern's four quadrants. A picture read back
// anywhere later carries the time it was drawn.
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "busy_frames.hpp"
#include "support/pattern.hpp"
#include "support/window_names.hpp"

namespace latency {

namespace pattern = quellora_test::pattern;

// CLOCK_MONOTONIC in milliseconds, the clock of the whole run.
inline double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline std::uint32_t pixel(pattern::Rgb c) {
  return static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
}

class ClockWindow {
 public:
  // `busy`: above the strip, instead of the quadrants, a picture that moves all over at 60 fps
  // (the media benchmark's busy content: gradients that shift every frame, with noise).
  ClockWindow(const std::string& title, int w, int h, int x, int y, bool busy = false,
              double redraw_ms = 2)
      : w_(w), h_(h), busy_(busy), redraw_ms_(redraw_ms) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {s->black_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL, values);
    quellora_test::name_window(c_, win_, title, "clock", "LatencyClock");
    xcb_map_window(c_, win_);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, win_, 0, nullptr);
    pix_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, s->root_depth, pix_, win_, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h));
    const int qh = pattern::quadrant_height(h);
    for (int q = 0; q < 4; ++q) {
      const int x0 = (q % 2) ? w / 2 : 0, y0 = (q / 2) ? qh / 2 : 0;
      const int x1 = (q % 2) ? w : w / 2, y1 = (q / 2) ? qh : qh / 2;
      fill(pixel(pattern::quadrant[q]), x0, y0, x1 - x0, y1 - y0);
    }
    if (busy_) {
      frames_ =
          bench::busy_frames(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(qh), 8);
    }
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  ~ClockWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  ClockWindow(const ClockWindow&) = delete;
  ClockWindow& operator=(const ClockWindow&) = delete;

  std::uint32_t id() const { return thread_.joinable() ? win_ : 0; }

 private:
  void fill(std::uint32_t colour, int x, int y, int w, int h) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, pix_, gc_, 1, &r);
  }

  // The next busy picture into the off-screen copy, in strips that fit one request.
  void put_busy(std::size_t n, int qh) {
    const std::vector<std::uint8_t>& f = frames_[n % frames_.size()];
    const int rows = std::max(1, static_cast<int>(200'000 / (static_cast<std::size_t>(w_) * 4)));
    for (int y = 0; y < qh; y += rows) {
      const int r = std::min(rows, qh - y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pix_, gc_, static_cast<std::uint16_t>(w_),
                    static_cast<std::uint16_t>(r), 0, static_cast<std::int16_t>(y), 0, 24,
                    static_cast<std::uint32_t>(static_cast<std::size_t>(w_) * r * 4),
                    f.data() + static_cast<std::size_t>(y) * w_ * 4);
    }
  }

  // The strip is drawn off screen and copied in one request, so no grab sees half a counter;
  // the whole picture is copied now and then, as the window keeps no contents of its own (and,
  // when busy, with every new picture).
  void run() {
    const int qh = pattern::quadrant_height(h_);
    const int cell_w = w_ / pattern::cells;
    double next_picture = now_ms();
    const double start = next_picture;
    std::size_t pictures = 0;
    for (std::uint32_t n = 0; !stop_; ++n) {
      bool moved = false;
      if (busy_ && now_ms() >= next_picture) {
        put_busy(pictures++, qh);
        next_picture += 1000.0 / 60;
        moved = true;
      }
      const auto ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now_ms()));
      fill(0, 0, qh, w_, h_ - qh);
      for (int bit = 0; bit < pattern::cells; ++bit)
        if ((ms >> bit) & 1) fill(0xffffff, bit * cell_w, qh, cell_w, h_ - qh);
      const bool whole = moved || n % 50 == 0;
      xcb_copy_area(c_, pix_, win_, gc_, 0, static_cast<std::int16_t>(whole ? 0 : qh), 0,
                    static_cast<std::int16_t>(whole ? 0 : qh), static_cast<std::uint16_t>(w_),
                    static_cast<std::uint16_t>(whole ? h_ : h_ - qh));
      xcb_flush(c_);
      if (xcb_connection_has_error(c_)) return;
      const double wait = start + (n + 1) * redraw_ms_ - now_ms();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    }
  }

  int w_, h_;
  bool busy_;
  double redraw_ms_;
  std::vector<std::vector<std::uint8_t>> frames_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t pix_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace latency
