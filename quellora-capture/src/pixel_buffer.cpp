/*
 * Allocates a zeroed frame as one block of storage, holding a full-size plane followed by two
 * planes of half its width and height.
 */
#include "quellora_capture/pixel_buffer.hpp"

namespace quellora_capture {

std::shared_ptr<PixelBuffer> PixelBuffer::allocate(std::uint32_t width, std::uint32_t height,
                                                   int align) {
  auto buf = std::make_shared<PixelBuffer>();
  buf->width = width;
  buf->height = height;
  auto padded = [align](std::uint32_t w) {
    const auto a = static_cast<std::uint32_t>(align);
    // Rounds up to a multiple of `align`, which must not be zero: 100 with 32 gives 131 / 32 * 32
    // = 128.
    return static_cast<int>((w + a - 1) / a * a);
  };
  const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  buf->stride = {padded(width), padded(cw), padded(cw)};
  const std::size_t y_size = static_cast<std::size_t>(buf->stride[0]) * height;
  const std::size_t c_size = static_cast<std::size_t>(buf->stride[1]) * ch;
  // Extra tail room: SIMD converters may read a little past a plane's end.
  buf->storage.assign(y_size + 2 * c_size + 64, 0);
  // These point into `storage`, so resizing it would leave them dangling.
  buf->data = {buf->storage.data(), buf->storage.data() + y_size,
               buf->storage.data() + y_size + c_size};
  return buf;
}

}  // namespace quellora_capture
