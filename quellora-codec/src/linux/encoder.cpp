// libavcodec stands in for the platform's hardware compression session.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sched.h>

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

// HEVC encoders open in this process, each of which sizes its thread pool by them.
std::atomic<int> live_hevc_encoders{0};

void quiet_libav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

struct Encoder::Impl {
  Codec codec = Codec::hevc;
  std::uint32_t width = 0, height = 0, bitrate_mbps = 0, fps = 0;
  int frame_threads = 1;  // HEVC: x265's frame threads of the open context
  int wanted_threads = 1;
  std::optional<FrameThreadChoice> choice;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  PacketSink sink;
  // The parameter sets of the last keyframe that carried them all.
  std::vector<Bytes> params;

  // Counted among the open HEVC encoders from before its first context opens.
  explicit Impl(Codec c) : codec(c) {
    if (codec == Codec::hevc) live_hevc_encoders.fetch_add(1);
  }
  ~Impl() {
    if (codec == Codec::hevc) live_hevc_encoders.fetch_sub(1);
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

namespace {

std::unexpected<std::string> refused(Codec codec, int status) {
  return std::unexpected(
      fmt::format("encoder {} libavcodec ditolak (AVERROR {})", codec_debug(codec), status));
}

// An open encoder context; `frame_threads` is x265's (H.264 ignores it).
std::expected<AVCodecContext*, std::string> open_context(Codec codec, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::uint32_t bitrate_mbps,
                                                         std::uint32_t fps, int frame_threads) {
  const AVCodec* av = avcodec_find_encoder_by_name(codec == Codec::hevc ? "libx265" : "libx264");
  if (av == nullptr) return refused(codec, AVERROR_ENCODER_NOT_FOUND);
  AVCodecContext* ctx = avcodec_alloc_context3(av);
  if (ctx == nullptr) return refused(codec, AVERROR(ENOMEM));

  const EncoderSettings s = encoder_settings(bitrate_mbps, fps);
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

  const std::string x265 =
      fmt::format("log-level=error:open-gop=0:repeat-headers=1:frame-threads={}:wpp=1:pools={}",
                  frame_threads, hevc_pool_threads(usable_cores(), live_hevc_encoders.load()));
  const std::array<std::pair<const char*, const char*>, 5> options = {{
      {"preset", "ultrafast"},
      {"tune", "zerolatency"},
      {"profile", codec == Codec::hevc ? "main" : "high"},
      {"forced-idr", "1"},
      {codec == Codec::hevc ? "x265-params" : "x264-params",
       codec == Codec::hevc ? x265.c_str() : "open-gop=0:repeat-headers=1"},
  }};
  for (const auto& [key, value] : options) {
    const int rc = av_opt_set(ctx->priv_data, key, value, 0);
    if (rc < 0) std::fprintf(stderr, "encoder: properti %s ditolak (AVERROR %d)\n", key, rc);
  }

  const int rc = avcodec_open2(ctx, av, nullptr);
  if (rc < 0) {
    avcodec_free_context(&ctx);
    return refused(codec, rc);
  }
  return ctx;
}

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

int hevc_pool_threads(unsigned cores, int encoders) {
  const unsigned n = std::max(encoders, 1);
  return static_cast<int>(std::clamp(std::max(cores, 1u) / n, 2u, kMaxPoolThreads));
}

FrameThreadChoice::FrameThreadChoice(std::uint32_t fps)
    : interval_us_(1'000'000 / std::max<std::uint32_t>(fps, 1)) {}

bool FrameThreadChoice::encoded(std::int64_t took_us, std::int64_t pts_us) {
  if (two_) return true;
  if (count_ == 0 || pts_us < start_us_) {
    start_us_ = pts_us;  // a new second (or a clock that went back) begins here
    sum_ = count_ = 0;
  }
  sum_ += took_us;
  ++count_;
  // The second ends with the frame whose interval reaches past it: frames that
  // come slower than the rate still make a second of time, not of their number.
  if (pts_us + interval_us_ - start_us_ < 1'000'000) return false;
  // More than 85 % of the interval on average: the next frames would be due
  // before their encode ends.
  const bool slow = sum_ * 100 > interval_us_ * 85 * count_;
  count_ = 0;
  if (seconds_++ == 0) return false;  // warming up
  slow_streak_ = slow ? slow_streak_ + 1 : 0;
  two_ = slow_streak_ >= 2;
  return two_;
}

std::expected<std::unique_ptr<Encoder>, std::string> Encoder::create(
    Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_mbps,
    std::uint32_t fps, PacketSink sink) {
  quiet_libav();
  auto impl = std::make_unique<Impl>(codec);
  impl->width = width;
  impl->height = height;
  impl->bitrate_mbps = bitrate_mbps;
  impl->fps = fps;
  impl->sink = std::move(sink);
  // H.264 keeps up on its slices; HEVC moves to two frame threads when one does not.
  if (codec == Codec::hevc) impl->choice.emplace(fps);
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (impl->frame == nullptr || impl->pkt == nullptr) return refused(codec, AVERROR(ENOMEM));
  auto ctx = open_context(codec, width, height, bitrate_mbps, fps, impl->frame_threads);
  if (!ctx) return std::unexpected(ctx.error());
  impl->ctx = *ctx;
  impl->frame->format = AV_PIX_FMT_YUV420P;
  impl->frame->width = impl->ctx->width;
  impl->frame->height = impl->ctx->height;
  impl->frame->color_range = AVCOL_RANGE_MPEG;
  impl->frame->colorspace = AVCOL_SPC_SMPTE170M;
  return std::unique_ptr<Encoder>(new Encoder(std::move(impl)));
}

void Encoder::use_frame_threads(int n) {
  impl_->wanted_threads = std::max(n, 1);
  impl_->choice.reset();  // the caller's choice stands
}

std::expected<void, std::string> Encoder::encode(const quellora_capture::PixelBuffer& frame,
                                                 std::int64_t pts_us, bool force_keyframe) {
  Impl& e = *impl_;
  if (static_cast<int>(frame.width) != e.ctx->width ||
      static_cast<int>(frame.height) != e.ctx->height) {
    return std::unexpected(fmt::format("encode libavcodec gagal (AVERROR {})", AVERROR(EINVAL)));
  }
  if (e.codec == Codec::hevc && e.wanted_threads != e.frame_threads) {
    // A new context from this frame on, which begins with a keyframe; the old
    // one hands over what it still holds first. Should it not open, the old
    // one goes on.
    auto ctx = open_context(e.codec, e.width, e.height, e.bitrate_mbps, e.fps, e.wanted_threads);
    if (ctx) {
      if (avcodec_send_frame(e.ctx, nullptr) >= 0) e.drain();
      avcodec_free_context(&e.ctx);
      e.ctx = *ctx;
      e.frame_threads = e.wanted_threads;
      force_keyframe = true;
    } else {
      std::fprintf(stderr, "encoder: %s\n", ctx.error().c_str());
      e.wanted_threads = e.frame_threads;
    }
  }
  const auto began = std::chrono::steady_clock::now();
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
  if (e.choice) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    if (e.choice->encoded(took, pts_us)) {
      e.choice.reset();  // said once: a context that does not open is not asked for again
      std::fprintf(stderr,
                   "encoder: HEVC %ux%u tidak terkejar %u fps dengan satu frame thread; "
                   "mulai frame berikut dua frame thread (keyframe, tunda satu frame)\n",
                   e.width, e.height, e.fps);
      e.wanted_threads = 2;
    }
  }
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
