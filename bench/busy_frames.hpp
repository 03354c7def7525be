#pragma once

// The benchmarks' busy content: `count` pictures of gradients that shift from one to the next,
// with some texture, as BGRX rows of `w` pixels (a grab buffer's layout).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<std::vector<std::uint8_t>> busy_frames(std::uint32_t w, std::uint32_t h,
                                                          int count) {
  std::vector<std::vector<std::uint8_t>> frames(static_cast<std::size_t>(count),
                                                std::vector<std::uint8_t>(std::size_t{w} * h * 4));
  for (int n = 0; n < count; ++n) {
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(n);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        std::uint8_t* p = &frames[static_cast<std::size_t>(n)][(std::size_t{y} * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + 3 * n + (seed >> 29));
        p[1] = static_cast<std::uint8_t>(y + 2 * n);
        p[2] = static_cast<std::uint8_t>((x ^ y) + n);
        p[3] = 0;
      }
    }
  }
  return frames;
}

}  // namespace bench
