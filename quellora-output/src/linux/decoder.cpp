#include "linux/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstring>

namespace quellora_output::video {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

std::expected<std::unique_ptr<HevcDecoder>, std::string> HevcDecoder::open(int threads) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return std::unexpected(std::string("decoder HEVC tidak ada"));
  auto d = std::unique_ptr<HevcDecoder>(new HevcDecoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (!d->ctx_ || !d->packet_ || !d->frame_) return std::unexpected(std::string("alokasi decoder"));
  // Slice threads split the rows of one picture (the encoder's wavefront rows). At 720p their
  // hand-offs cost more than they save (bench/latency on a busy machine: 2.0 ms a picture alone
  // against 2.5 to 3.8 ms with four); at 1080p of busy content four take 11 ms down to 6.
  d->threads_ = std::max(threads, 1);
  d->ctx_->thread_type = FF_THREAD_SLICE;
  d->ctx_->thread_count = d->threads_;
  d->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ctx_->flags2 |= AV_CODEC_FLAG2_FAST;
  if (int r = avcodec_open2(d->ctx_, codec, nullptr); r < 0)
    return std::unexpected("buka decoder HEVC: " + av_error_text(r));
  return d;
}

HevcDecoder::~HevcDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

std::expected<void, std::string> HevcDecoder::decode(
    std::span<const std::uint8_t> unit, const std::function<void(const AVFrame&)>& picture) {
  if (unit.empty()) return {};
  if (int r = av_new_packet(packet_, static_cast<int>(unit.size())); r < 0)
    return std::unexpected(av_error_text(r));
  std::memcpy(packet_->data, unit.data(), unit.size());
  int r = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (r < 0 && r != AVERROR(EAGAIN)) return std::unexpected(av_error_text(r));
  for (;;) {
    int g = avcodec_receive_frame(ctx_, frame_);
    if (g == AVERROR(EAGAIN) || g == AVERROR_EOF) break;
    if (g < 0) return std::unexpected(av_error_text(g));
    picture(*frame_);
    av_frame_unref(frame_);
  }
  return {};
}

void HevcDecoder::flush() { avcodec_flush_buffers(ctx_); }

}  // namespace quellora_output::video
