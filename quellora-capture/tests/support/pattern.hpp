#pragma once

// Test support: the picture the pattern test window draws (four coloured quadrants above a strip
// of 16 counter cells, white = 1, lowest bit on the left), and reading it back from an RGB shot.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace quellora_test::pattern {

struct Rgb {
  std::uint8_t r, g, b;
};

// Top left, top right, bottom left, bottom right.
inline constexpr Rgb quadrant[4] = {{200, 60, 60}, {60, 180, 80}, {50, 80, 200}, {220, 200, 60}};
inline constexpr int cells = 16;

// The counter strip is the bottom sixth of the picture.
inline int strip_height(int h) { return h / 6; }
inline int quadrant_height(int h) { return h - strip_height(h); }

inline int quadrant_at(int x, int y, int w, int h) {
  return (y >= quadrant_height(h) / 2) * 2 + (x >= w / 2);
}

// An RGB image, three bytes per pixel, row after row.
struct Shot {
  int w = 0, h = 0;
  std::string rgb;
  Rgb at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) +
                    (static_cast<std::size_t>(y) * w + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// Where a picture of `w` x `h` sits inside a shot, scaled by `scale`.
struct Place {
  int x = 0, y = 0;
  double scale = 1;
};

// The counter, or nothing when a cell is neither clearly black nor clearly white (a torn or
// smeared picture).
inline std::optional<std::uint32_t> read_counter(const Shot& s, int w, int h, Place at = {}) {
  std::uint32_t v = 0;
  const int cell_w = w / cells;
  const int cy = quadrant_height(h) + strip_height(h) / 2;
  for (int bit = 0; bit < cells; ++bit) {
    int sum = 0;
    for (int dx : {-cell_w / 4, 0, cell_w / 4}) {
      const int x = at.x + static_cast<int>((bit * cell_w + cell_w / 2 + dx) * at.scale);
      const int y = at.y + static_cast<int>(cy * at.scale);
      const Rgb c = s.at(x, y);
      sum += c.r + c.g + c.b;
    }
    const int mean = sum / 9;
    if (mean > 170)
      v |= 1u << bit;
    else if (mean > 85)
      return std::nullopt;
  }
  return v;
}

// PSNR of the quadrant area against the pattern, sampled every `step` picture pixels and away
// from the quadrant borders by `margin` (scaling smears them).
inline double quadrant_psnr(const Shot& s, int w, int h, Place at = {}, int step = 2,
                            int margin = 4) {
  double se = 0;
  long n = 0;
  const int qh = quadrant_height(h);
  for (int y = margin; y < qh - margin; y += step) {
    if (std::abs(y - qh / 2) < margin) continue;
    for (int x = margin; x < w - margin; x += step) {
      if (std::abs(x - w / 2) < margin) continue;
      const Rgb want = quadrant[quadrant_at(x, y, w, h)];
      const Rgb got = s.at(at.x + static_cast<int>((x + 0.5) * at.scale),
                           at.y + static_cast<int>((y + 0.5) * at.scale));
      const double dr = want.r - got.r, dg = want.g - got.g, db = want.b - got.b;
      se += dr * dr + dg * dg + db * db;
      n += 3;
    }
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(se / static_cast<double>(n), 1e-9));
}

// The colour at the centre of quadrant `q`.
inline Rgb quadrant_centre(const Shot& s, int q, int w, int h, Place at = {}) {
  const int x = (q % 2) * (w / 2) + w / 4;
  const int y = (q / 2) * (quadrant_height(h) / 2) + quadrant_height(h) / 4;
  return s.at(at.x + static_cast<int>(x * at.scale), at.y + static_cast<int>(y * at.scale));
}

}  // namespace quellora_test::pattern
