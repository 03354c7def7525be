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

// libavcodec's HEVC decoder on the caller's thread alone (frame threads would hold pictures back)
// with low-delay output: every access unit in, every picture out as soon as it is decoded.
class HevcDecoder {
 public:
  static std::expected<std::unique_ptr<HevcDecoder>, std::string> open();
  ~HevcDecoder();

  // Decodes one Annex B access unit; `picture` sees every frame it yields (borrowed).
  std::expected<void, std::string> decode(std::span<const std::uint8_t> unit,
                                          const std::function<void(const AVFrame&)>& picture);
  void flush();

 private:
  HevcDecoder() = default;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

std::string av_error_text(int code);

}  // namespace quellora_output::video
