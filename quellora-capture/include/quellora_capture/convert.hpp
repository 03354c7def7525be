#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quellora_capture/pixel_buffer.hpp"

struct SwsContext;

namespace quellora_capture {

// Scales and converts a grabbed BGRX picture (full-range RGB) into a frame of
// the frame's own size (video-range BT.601 4:2:0), reusing its context.
class BgrxConverter {
 public:
  BgrxConverter() = default;
  ~BgrxConverter();
  BgrxConverter(const BgrxConverter&) = delete;
  BgrxConverter& operator=(const BgrxConverter&) = delete;

  std::expected<void, std::string> convert(const std::uint8_t* bgrx, std::uint32_t width,
                                           std::uint32_t height, PixelBuffer& out);

 private:
  SwsContext* sws_ = nullptr;
  std::uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
};

}  // namespace quellora_capture
