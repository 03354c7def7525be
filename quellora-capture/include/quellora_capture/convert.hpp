#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quellora_capture/pixel_buffer.hpp"

struct SwsContext;

namespace quellora_capture {

// Converts a grabbed BGRX picture (full-range RGB) into a frame of the frame's
// own size (video-range BT.601 4:2:0). A picture of the frame's size, or one
// pixel larger in a direction (an odd window cut to an even frame), is
// converted in place by libyuv's SIMD rows; any other size is scaled by
// libswscale, whose context is kept.
class BgrxConverter {
 public:
  BgrxConverter() = default;
  ~BgrxConverter();
  BgrxConverter(const BgrxConverter&) = delete;
  BgrxConverter& operator=(const BgrxConverter&) = delete;

  // `stride` is the distance between rows in bytes, at least width * 4.
  std::expected<void, std::string> convert(const std::uint8_t* bgrx, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t stride,
                                           PixelBuffer& out);
  std::expected<void, std::string> convert(const std::uint8_t* bgrx, std::uint32_t width,
                                           std::uint32_t height, PixelBuffer& out) {
    return convert(bgrx, width, height, width * 4, out);
  }

 private:
  std::expected<void, std::string> scale(const std::uint8_t* bgrx, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride,
                                         PixelBuffer& out);

  SwsContext* sws_ = nullptr;
  std::uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
};

}  // namespace quellora_capture
