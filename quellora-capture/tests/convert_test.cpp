#include "quellora_capture/convert.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace quellora_capture {
namespace {

// Video-range BT.601 of full-range RGB, in floating point.
struct Yuv {
  double y, u, v;
};
Yuv reference(double r, double g, double b) {
  return {16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256,
          128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256,
          128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256};
}

struct Picture {
  std::uint32_t w, h, stride;
  std::vector<std::uint8_t> bytes;  // exactly stride * h: a read past it is caught
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &bytes[y * stride + x * 4]; }
};

// Texture that differs in every pixel and channel, deterministic.
Picture noise(std::uint32_t w, std::uint32_t h, std::uint32_t pad) {
  Picture p{w, h, w * 4 + pad, {}};
  p.bytes.assign(std::size_t{p.stride} * h, 0xee);
  std::uint32_t seed = 7;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        seed = seed * 1664525u + 1013904223u;
        p.at(x, y)[c] = static_cast<std::uint8_t>(seed >> 24);
      }
    }
  }
  return p;
}

// Every sample of `out` against the formula over the top-left out.width x
// out.height pixels of `in`; chroma from the mean of each 2 x 2 block.
void expect_reference(Picture& in, const PixelBuffer& out) {
  int worst_y = 0, worst_c = 0;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* p = in.at(x, y);
      const int want = static_cast<int>(reference(p[2], p[1], p[0]).y + 0.5);
      worst_y = std::max(worst_y, std::abs(out.data[0][y * out.stride[0] + x] - want));
    }
  }
  for (std::uint32_t y = 0; y < out.height / 2; ++y) {
    for (std::uint32_t x = 0; x < out.width / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint8_t* p = in.at(2 * x + k % 2, 2 * y + k / 2);
        r += p[2] / 4.0, g += p[1] / 4.0, b += p[0] / 4.0;
      }
      const Yuv want = reference(r, g, b);
      worst_c = std::max(
          worst_c, std::abs(out.data[1][y * out.stride[1] + x] - static_cast<int>(want.u + 0.5)));
      worst_c = std::max(
          worst_c, std::abs(out.data[2][y * out.stride[2] + x] - static_cast<int>(want.v + 0.5)));
    }
  }
  EXPECT_LE(worst_y, 1);
  EXPECT_LE(worst_c, 2);
}

TEST(BgrxConverter, MatchesTheFormulaForEverySizeAndStride) {
  struct Case {
    std::uint32_t src_w, src_h, pad, out_w, out_h;
  } cases[] = {
      {64, 64, 0, 64, 64},   // plain
      {98, 34, 0, 98, 34},   // rows not a multiple of the SIMD width
      {65, 33, 0, 64, 32},   // odd window cut to the even frame
      {64, 65, 12, 64, 64},  // padded rows, one row more
      {1282, 722, 64, 1282, 722}, {2, 2, 4, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << "+" << c.pad);
    Picture in = noise(c.src_w, c.src_h, c.pad);
    auto out = PixelBuffer::allocate(c.out_w, c.out_h);
    BgrxConverter conv;
    ASSERT_TRUE(conv.convert(in.bytes.data(), c.src_w, c.src_h, in.stride, *out).has_value());
    expect_reference(in, *out);
  }
}

TEST(BgrxConverter, ScalesOtherSizesKeepingTheColours) {
  // Four flat quarters keep their colour when scaled down and up.
  const std::uint8_t colours[4][3] = {{255, 255, 255}, {0, 0, 0}, {40, 90, 200}, {250, 20, 10}};
  for (auto [w, h, ow, oh] : {std::array<std::uint32_t, 4>{256, 128, 128, 64},
                              std::array<std::uint32_t, 4>{100, 60, 160, 96}}) {
    Picture in{w, h, w * 4, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
        std::uint8_t* p = in.at(x, y);
        p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 0;
      }
    }
    auto out = PixelBuffer::allocate(ow, oh);
    BgrxConverter conv;
    ASSERT_TRUE(conv.convert(in.bytes.data(), w, h, *out).has_value());
    for (int q = 0; q < 4; ++q) {
      // The middle of each quarter, away from the scaled edges.
      const std::uint32_t x = (q % 2) * ow / 2 + ow / 4, y = (q / 2) * oh / 2 + oh / 4;
      const Yuv want = reference(colours[q][0], colours[q][1], colours[q][2]);
      SCOPED_TRACE(testing::Message() << w << "x" << h << " quarter " << q);
      EXPECT_NEAR(out->data[0][y * out->stride[0] + x], want.y, 1.5);
      EXPECT_NEAR(out->data[1][y / 2 * out->stride[1] + x / 2], want.u, 2.5);
      EXPECT_NEAR(out->data[2][y / 2 * out->stride[2] + x / 2], want.v, 2.5);
    }
  }
}

}  // namespace
}  // namespace quellora_capture
