#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quellora_output::video {

// libavcodec's HEVC decoder with low-delay output: every access unit in, every picture out as
// soon as it is decoded. Never frame threads (each holds a picture back); `threads` above one
// decode the rows of a picture in parallel.
class HevcDecoder {
 public:
  static std::expected<std::unique_ptr<HevcDecoder>, std::string> open(int threads = 1);
  ~HevcDecoder();

  // Decodes one Annex B access unit; `picture` sees every frame it yields (borrowed).
  std::expected<void, std::string> decode(std::span<const std::uint8_t> unit,
                                          const std::function<void(const AVFrame&)>& picture);
  void flush();
  int threads() const { return threads_; }

 private:
  HevcDecoder() = default;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int threads_ = 1;
};

std::string av_error_text(int code);

}  // namespace quellora_output::video
