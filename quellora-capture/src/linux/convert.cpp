/*
 * Turns a grabbed picture into planar 4:2:0, by a direct libyuv pass when the sizes match closely
 * enough and through a libswscale context otherwise. The context is rebuilt when either size
 * changes, and both ways write into planes the caller has already allocated.
 */
#include "quellora_capture/convert.hpp"

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace quellora_capture {

BgrxConverter::~BgrxConverter() {
  if (sws_ != nullptr) sws_freeContext(sws_);
}

std::expected<void, std::string> BgrxConverter::convert(const std::uint8_t* bgrx, std::uint32_t w,
                                                        std::uint32_t h, std::uint32_t stride,
                                                        PixelBuffer& out) {
  // For a 1280 x 720 frame, 1281 x 721 goes on to libyuv, which is given the frame's size and so
  // leaves the last column and row unread. 1282 or 1279 pixels across is scaled.
  if (w < out.width || h < out.height || w > out.width + 1 || h > out.height + 1) {
    return scale(bgrx, w, h, stride, out);
  }
  // libyuv's "ARGB" is B, G, R, A in memory: X's 32-bit pixels. Its I420 is
  // video-range BT.601, each chroma sample the mean of its 2 x 2 block.
  const int rc = libyuv::ARGBToI420(bgrx, static_cast<int>(stride), out.data[0], out.stride[0],
                                    out.data[1], out.stride[1], out.data[2], out.stride[2],
                                    static_cast<int>(out.width), static_cast<int>(out.height));
  if (rc != 0) return std::unexpected("libyuv: konversi gagal");
  return {};
}

std::expected<void, std::string> BgrxConverter::scale(const std::uint8_t* bgrx, std::uint32_t w,
                                                      std::uint32_t h, std::uint32_t stride,
                                                      PixelBuffer& out) {
  if (sws_ == nullptr || w != src_w_ || h != src_h_ || out.width != dst_w_ ||
      out.height != dst_h_) {
    // The call frees or reuses the old context, so its result must replace sws_ even when it is
    // null. A null sws_ makes the next call try again, whatever sizes are remembered.
    sws_ = sws_getCachedContext(sws_, static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_BGR0,
                                static_cast<int>(out.width), static_cast<int>(out.height),
                                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return std::unexpected("libswscale: konversi tidak tersedia");
    // Full-range RGB into video-range BT.601, as the encoder signals it.
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
    // The 1 marks the source as full range and the first 0 the output as video range. Brightness
    // stays at 0, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
    sws_setColorspaceDetails(sws_, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
    src_w_ = w, src_h_ = h, dst_w_ = out.width, dst_h_ = out.height;
  }
  const std::uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  std::uint8_t* dst[4] = {out.data[0], out.data[1], out.data[2], nullptr};
  const int dst_stride[4] = {out.stride[0], out.stride[1], out.stride[2], 0};
  // The whole picture goes in as one slice from row 0. The stride is passed each time, so a change
  // in it needs no new context.
  sws_scale(sws_, src, src_stride, 0, static_cast<int>(h), dst, dst_stride);
  return {};
}

}  // namespace quellora_capture
