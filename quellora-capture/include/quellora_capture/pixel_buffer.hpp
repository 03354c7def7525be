#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quellora_capture {

// One captured picture: planar 4:2:0, 8 bits, video range (luma 16 black to
// 235 white), the encoders' native input. Planes live in `storage`; rows may
// be padded (stride >= plane width).
struct PixelBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::uint8_t*, 3> data{};
  std::array<int, 3> stride{};
  std::vector<std::uint8_t> storage;

  PixelBuffer() = default;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Even width and height; each row padded to a multiple of `align` bytes.
  static std::shared_ptr<PixelBuffer> allocate(std::uint32_t width, std::uint32_t height,
                                               int align = 64);
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace quellora_capture
