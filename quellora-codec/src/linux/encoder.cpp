// libavcodec stands in for the platform's hardware compression session.
#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "quellora_codec/annexb.hpp"
#include "quellora_codec/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace quellora_codec::mac {
namespace {

using annexb::Bytes;
using annexb::View;

// Parameter-set NAL types of a codec, in the order a keyframe carries them.
std::vector<int> param_set_types(Codec codec) {
  return codec == Codec::hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
}

int nal_kind(Codec codec, View nal) {
  if (nal.empty()) return -1;
  return codec == Codec::hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
}

void quiet_libav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

struct Encoder::Impl {
  Codec codec = Codec::hevc;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  PacketSink sink;
  // The parameter sets of the last keyframe that carried them all.
  std::vector<Bytes> params;

  ~Impl() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  // Every start code becomes 4 bytes; a keyframe lacking its parameter sets
  // gets the stored ones in front.
  Bytes finish(View raw, bool keyframe) {
    Bytes data = annexb::normalize_start_codes(raw);
    if (!keyframe) return data;
    const std::vector<int> types = param_set_types(codec);
    std::vector<Bytes> found(types.size());
    for (View nal : annexb::nal_units(data)) {
      const int t = nal_kind(codec, nal);
      for (std::size_t i = 0; i < types.size(); ++i) {
        if (t == types[i]) found[i].assign(nal.begin(), nal.end());
      }
    }
    if (std::ranges::none_of(found, &Bytes::empty)) {
      params = std::move(found);
      return data;
    }
    if (params.empty()) return data;
    Bytes out;
    out.reserve(data.size() + 256);
    for (const Bytes& p : params) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), p.begin(), p.end());
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  void drain() {
    for (;;) {
      const int rc = avcodec_receive_packet(ctx, pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        sink(std::unexpected(fmt::format("encode libavcodec gagal (AVERROR {})", rc)));
        return;
      }
      const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      Packet out{finish(View(pkt->data, static_cast<std::size_t>(pkt->size)), key), pkt->pts, key};
      av_packet_unref(pkt);
      sink(std::move(out));
    }
  }
};

EncoderSettings encoder_settings(std::uint32_t bitrate_mbps, std::uint32_t fps) {
  const std::uint32_t f = std::max<std::uint32_t>(fps, 1);
  return {static_cast<std::int64_t>(std::min<std::uint32_t>(bitrate_mbps, 2000)) * 1'000'000,
          static_cast<int>(2 * f), static_cast<int>(f)};
}

int encoder_threads(Codec codec) {
  // zerolatency encodes H.264 in slices, one thread each. x264's own count
  // (one and a half per core) spends more on handing work between threads
  // than it gains, costs bits per slice and a pool of threads in memory.
  return codec == Codec::h264 ? 4 : 0;
}

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Encoder>, std::string> Encoder::create(
    Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_mbps,
    std::uint32_t fps, PacketSink sink) {
  quiet_libav();
  auto refused = [codec](int status) {
    return std::unexpected(
        fmt::format("encoder {} libavcodec ditolak (AVERROR {})", codec_debug(codec), status));
  };
  const AVCodec* av = avcodec_find_encoder_by_name(codec == Codec::hevc ? "libx265" : "libx264");
  if (av == nullptr) return refused(AVERROR_ENCODER_NOT_FOUND);

  auto impl = std::make_unique<Impl>();
  impl->codec = codec;
  impl->sink = std::move(sink);
  impl->ctx = avcodec_alloc_context3(av);
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (impl->ctx == nullptr || impl->frame == nullptr || impl->pkt == nullptr) {
    return refused(AVERROR(ENOMEM));
  }

  const EncoderSettings s = encoder_settings(bitrate_mbps, fps);
  AVCodecContext* ctx = impl->ctx;
  ctx->width = static_cast<int>(width);
  ctx->height = static_cast<int>(height);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->time_base = {1, 1'000'000};
  ctx->framerate = {s.fps, 1};
  ctx->bit_rate = s.bit_rate;
  // A VBV of a few frames keeps the rate real-time: a keyframe burst cannot
  // build a backlog of seconds.
  ctx->rc_max_rate = s.bit_rate;
  ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(s.bit_rate * 4 / s.fps, INT32_MAX));
  ctx->gop_size = s.gop_size;
  ctx->max_b_frames = 0;
  ctx->thread_count = encoder_threads(codec);

  const std::array<std::pair<const char*, const char*>, 5> options = {{
      {"preset", "ultrafast"},
      {"tune", "zerolatency"},
      {"profile", codec == Codec::hevc ? "main" : "high"},
      {"forced-idr", "1"},
      {codec == Codec::hevc ? "x265-params" : "x264-params",
       codec == Codec::hevc ? "log-level=error:open-gop=0:repeat-headers=1:frame-threads=1:wpp=1"
                            : "open-gop=0:repeat-headers=1"},
  }};
  for (const auto& [key, value] : options) {
    const int rc = av_opt_set(ctx->priv_data, key, value, 0);
    if (rc < 0) std::fprintf(stderr, "encoder: properti %s ditolak (AVERROR %d)\n", key, rc);
  }

  const int rc = avcodec_open2(ctx, av, nullptr);
  if (rc < 0) return refused(rc);
  impl->frame->format = AV_PIX_FMT_YUV420P;
  impl->frame->width = ctx->width;
  impl->frame->height = ctx->height;
  impl->frame->color_range = AVCOL_RANGE_MPEG;
  impl->frame->colorspace = AVCOL_SPC_SMPTE170M;
  return std::unique_ptr<Encoder>(new Encoder(std::move(impl)));
}

std::expected<void, std::string> Encoder::encode(const quellora_capture::PixelBuffer& frame,
                                                 std::int64_t pts_us, bool force_keyframe) {
  Impl& e = *impl_;
  if (static_cast<int>(frame.width) != e.ctx->width ||
      static_cast<int>(frame.height) != e.ctx->height) {
    return std::unexpected(fmt::format("encode libavcodec gagal (AVERROR {})", AVERROR(EINVAL)));
  }
  // The planes are borrowed: the encoders copy the picture while it is sent.
  AVFrame* f = e.frame;
  for (int i = 0; i < 3; ++i) {
    f->data[i] = frame.data[static_cast<std::size_t>(i)];
    f->linesize[i] = frame.stride[static_cast<std::size_t>(i)];
  }
  f->pts = pts_us;
  f->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = force_keyframe ? 1 : 0;
  const int rc = avcodec_send_frame(e.ctx, f);
  for (auto& d : f->data) d = nullptr;
  if (rc < 0) return std::unexpected(fmt::format("encode libavcodec gagal (AVERROR {})", rc));
  e.drain();
  return {};
}

Encoder::~Encoder() {
  if (!impl_) return;
  if (avcodec_send_frame(impl_->ctx, nullptr) >= 0) impl_->drain();
}

std::pair<std::uint32_t, std::uint32_t> frame_size(const quellora_capture::PixelBuffer& frame) {
  return {frame.width, frame.height};
}

std::optional<float> center_luma(const quellora_capture::PixelBuffer& frame) {
  const std::uint32_t w = frame.width, h = frame.height;
  if (w < 16 || h < 16 || frame.data[0] == nullptr) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::uint32_t y = h / 2 - 8; y < h / 2 + 8; ++y) {
    const std::uint8_t* row = frame.data[0] + static_cast<std::size_t>(y) * frame.stride[0];
    for (std::uint32_t x = w / 2 - 8; x < w / 2 + 8; ++x) sum += row[x];
  }
  const double mean = static_cast<double>(sum) / 256.0;
  return static_cast<float>(std::clamp((mean - 16.0) / 219.0, 0.0, 1.0));
}

}  // namespace quellora_codec::mac

#if defined(__SANITIZE_ADDRESS__)
// libx265 keeps a few buffers of every encoder it has closed; in a sanitizer
// build that would fail every program that encodes HEVC.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
