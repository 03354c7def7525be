#pragma once

// Decoded pictures made by hand for the drawing tests.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstring>
#include <memory>

namespace quellora_output::test_frames {

struct Yuv {
  std::uint8_t y, u, v;
};
inline constexpr Yuv red{81, 90, 240}, blue{41, 240, 110};

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// Top half red, bottom half blue; the bytes past each row's end (alignment `align`) are white,
// so a row read with the wrong stride shows.
inline Frame two_colour(AVPixelFormat format, int w, int h, int align) {
  Frame f(av_frame_alloc());
  f->format = format;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), align) < 0) return nullptr;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = f->data[0] + y * f->linesize[0];
    std::memset(row, 235, f->linesize[0]);
    std::memset(row, (y < h / 2 ? red : blue).y, w);
  }
  for (int y = 0; y < ch; ++y) {
    const Yuv c = y < h / 4 ? red : blue;
    if (format == AV_PIX_FMT_NV12) {
      std::uint8_t* row = f->data[1] + y * f->linesize[1];
      std::memset(row, 255, f->linesize[1]);
      for (int x = 0; x < cw; ++x) row[2 * x] = c.u, row[2 * x + 1] = c.v;
    } else {
      for (int p = 1; p < 3; ++p) {
        std::uint8_t* row = f->data[p] + y * f->linesize[p];
        std::memset(row, 255, f->linesize[p]);
        std::memset(row, p == 1 ? c.u : c.v, cw);
      }
    }
  }
  return f;
}

}  // namespace quellora_output::test_frames
