// Milliseconds per frame of our send path (BGRX grab buffer -> conversion ->
// encoder with Annex B normalisation and parameter-set check) beside bare
// libavcodec encoding of the same, already converted frames with the same
// settings; the ratio of the two is printed at the end (medians when run with
// --benchmark_repetitions), each run alone and all three in turns, frame by
// frame. Then the frames per second that the capture loop itself (grabbing and
// converting while the frame before is encoded) sustains with our encoder when
// frames fall due at 60 Hz, and at 240 Hz for its cost per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "busy_frames.hpp"
#include "quellora_capture/convert.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_codec/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

using quellora_capture::PixelBuffer;
using quellora_codec::Codec;

constexpr int kFrames = 16;
constexpr std::uint32_t kMbps = 20, kFps = 60;

std::map<std::string, double> g_ms;  // benchmark name -> ms per frame
// codec/size -> medians of ours, our encoder alone and bare per frame, in turns
std::map<std::string, std::array<double, 3>> g_side;

std::vector<std::vector<std::uint8_t>> bgrx_frames(std::uint32_t w, std::uint32_t h) {
  return bench::busy_frames(w, h, kFrames);
}

// Our path; with `convert` false only our encoder, on frames converted up front.
void BM_Ours(benchmark::State& state, Codec codec, std::uint32_t w, std::uint32_t h, bool convert) {
  const auto src = bgrx_frames(w, h);
  quellora_capture::BgrxConverter conv;
  std::vector<std::shared_ptr<PixelBuffer>> pool;
  for (int i = 0; i < (convert ? 2 : kFrames); ++i) {
    pool.push_back(PixelBuffer::allocate(w, h));
    if (!convert) (void)conv.convert(src[static_cast<std::size_t>(i)].data(), w, h, *pool.back());
  }
  std::size_t bytes = 0;
  auto enc = quellora_codec::mac::Encoder::create(
      codec, w, h, kMbps, kFps, [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
        if (p) bytes += p->data.size();
      });
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  // Beside bare libavcodec with the same settings: one frame thread, which returns each packet
  // within its call (two would only hand the frame over).
  (*enc)->use_frame_threads(1);
  std::int64_t n = 0;
  for (auto _ : state) {
    PixelBuffer& buf = *pool[static_cast<std::size_t>(n) % pool.size()];
    if (convert) (void)conv.convert(src[static_cast<std::size_t>(n % kFrames)].data(), w, h, buf);
    (void)(*enc)->encode(buf, n * 16'667, false);
    ++n;
  }
  benchmark::DoNotOptimize(bytes);
}

AVCodecContext* open_bare(Codec codec, std::uint32_t w, std::uint32_t h) {
  const AVCodec* av = avcodec_find_encoder_by_name(codec == Codec::hevc ? "libx265" : "libx264");
  AVCodecContext* ctx = avcodec_alloc_context3(av);
  const auto s = quellora_codec::mac::encoder_settings(kMbps, kFps);
  ctx->width = static_cast<int>(w);
  ctx->height = static_cast<int>(h);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->time_base = {1, 1'000'000};
  ctx->framerate = {s.fps, 1};
  ctx->bit_rate = s.bit_rate;
  ctx->rc_max_rate = s.bit_rate;
  ctx->rc_buffer_size = static_cast<int>(s.bit_rate * 4 / s.fps);
  ctx->gop_size = s.gop_size;
  ctx->max_b_frames = 0;
  ctx->thread_count = quellora_codec::mac::encoder_threads(codec);
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
  if (codec == Codec::hevc) {
    av_opt_set(ctx->priv_data, "x265-params",
               "log-level=error:open-gop=0:repeat-headers=1:frame-threads=1:wpp=1", 0);
  }
  if (avcodec_open2(ctx, av, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

// The frames converted once, in frames of libavcodec's own.
std::vector<AVFrame*> bare_frames(const std::vector<std::vector<std::uint8_t>>& src,
                                  std::uint32_t w, std::uint32_t h) {
  quellora_capture::BgrxConverter conv;
  std::vector<AVFrame*> frames;
  for (const auto& bgrx : src) {
    auto buf = PixelBuffer::allocate(w, h);
    (void)conv.convert(bgrx.data(), w, h, *buf);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = static_cast<int>(w);
    f->height = static_cast<int>(h);
    av_frame_get_buffer(f, 64);
    for (int p = 0; p < 3; ++p) {
      const std::uint32_t rows = p == 0 ? h : h / 2, cols = p == 0 ? w : w / 2;
      for (std::uint32_t y = 0; y < rows; ++y) {
        std::memcpy(
            f->data[p] + y * f->linesize[p],
            buf->data[static_cast<std::size_t>(p)] + y * buf->stride[static_cast<std::size_t>(p)],
            cols);
      }
    }
    frames.push_back(f);
  }
  return frames;
}

std::size_t bare_encode(AVCodecContext* ctx, AVFrame* f, AVPacket* pkt) {
  std::size_t bytes = 0;
  avcodec_send_frame(ctx, f);
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    bytes += static_cast<std::size_t>(pkt->size);
    av_packet_unref(pkt);
  }
  return bytes;
}

void BM_Bare(benchmark::State& state, Codec codec, std::uint32_t w, std::uint32_t h) {
  // The same frames, converted once up front: only the encoder is timed.
  std::vector<AVFrame*> frames = bare_frames(bgrx_frames(w, h), w, h);
  AVCodecContext* ctx = open_bare(codec, w, h);
  if (ctx == nullptr) {
    state.SkipWithError("encoder did not open");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  std::int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    AVFrame* f = frames[static_cast<std::size_t>(n % kFrames)];
    f->pts = n * 16'667;
    bytes += bare_encode(ctx, f, pkt);
    ++n;
  }
  benchmark::DoNotOptimize(bytes);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  for (AVFrame* f : frames) av_frame_free(&f);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Our path, our encoder alone and bare libavcodec in turns, frame by frame
// (the order turning each frame), so that a busy machine weighs on all alike;
// medians of the per-frame times go to the table.
void BM_Side(benchmark::State& state, Codec codec, std::uint32_t w, std::uint32_t h,
             const std::string& row) {
  using Clock = std::chrono::steady_clock;
  const auto src = bgrx_frames(w, h);
  std::vector<AVFrame*> frames = bare_frames(src, w, h);
  quellora_capture::BgrxConverter conv;
  auto buf = PixelBuffer::allocate(w, h);
  std::vector<std::shared_ptr<PixelBuffer>> converted;
  for (const auto& bgrx : src) {
    converted.push_back(PixelBuffer::allocate(w, h));
    (void)conv.convert(bgrx.data(), w, h, *converted.back());
  }
  std::size_t bytes = 0;
  auto sink = [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
    if (p) bytes += p->data.size();
  };
  auto path = quellora_codec::mac::Encoder::create(codec, w, h, kMbps, kFps, sink);
  auto alone = quellora_codec::mac::Encoder::create(codec, w, h, kMbps, kFps, sink);
  AVCodecContext* ctx = open_bare(codec, w, h);
  AVPacket* pkt = av_packet_alloc();
  if (!path || !alone || ctx == nullptr) {
    state.SkipWithError("encoder did not open");
  } else {
    (*path)->use_frame_threads(1);
    (*alone)->use_frame_threads(1);
    std::vector<double> ms[3];
    std::int64_t n = 0;
    for (auto _ : state) {
      const std::size_t i = static_cast<std::size_t>(n % kFrames);
      for (int k = 0; k < 3; ++k) {
        const int which = static_cast<int>((n + k) % 3);
        const auto t0 = Clock::now();
        if (which == 0) {
          (void)conv.convert(src[i].data(), w, h, *buf);
          (void)(*path)->encode(*buf, n * 16'667, false);
        } else if (which == 1) {
          (void)(*alone)->encode(*converted[i], n * 16'667, false);
        } else {
          frames[i]->pts = n * 16'667;
          bytes += bare_encode(ctx, frames[i], pkt);
        }
        ms[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ++n;
    }
    g_side[row] = {median_of(ms[0]), median_of(ms[1]), median_of(ms[2])};
    state.counters["ours_ms"] = g_side[row][0];
    state.counters["enc_ms"] = g_side[row][1];
    state.counters["bare_ms"] = g_side[row][2];
  }
  benchmark::DoNotOptimize(bytes);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  for (AVFrame* f : frames) av_frame_free(&f);
}

// Collects ms per frame of every run for the ratio table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // A single run, or the median of repetitions (not the mean, spread, ...).
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (single || r.aggregate_name == "median")
        g_ms[r.run_name.function_name] = r.GetAdjustedRealTime();  // in ms
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// A display without an X server: one window whose grabs convert the bench's
// BGRX frames in turn, as the X11 stream converts its shared-memory image.
class BenchStream final : public quellora_capture::mac::video::Stream {
 public:
  BenchStream(const std::vector<std::vector<std::uint8_t>>& src, std::uint32_t w, std::uint32_t h)
      : src_(src), w_(w), h_(h) {}
  std::expected<void, std::string> grab(PixelBuffer& out) override {
    return conv_.convert(src_[n_++ % src_.size()].data(), w_, h_, out);
  }

 private:
  const std::vector<std::vector<std::uint8_t>>& src_;
  std::uint32_t w_, h_;
  std::size_t n_ = 0;
  quellora_capture::BgrxConverter conv_;
};

class BenchBackend final : public quellora_capture::mac::video::Backend {
 public:
  BenchBackend(std::uint32_t w, std::uint32_t h) : src_(bgrx_frames(w, h)), w_(w), h_(h) {}
  std::expected<std::vector<quellora_capture::mac::video::WindowInfo>, std::string> shareable()
      override {
    quellora_capture::mac::video::WindowInfo win;
    win.id = 1, win.title = "bench", win.app = "bench", win.width = w_, win.height = h_;
    return std::vector{win};
  }
  std::expected<std::unique_ptr<quellora_capture::mac::video::Stream>, std::string> open(
      const quellora_capture::mac::video::WindowInfo&, std::uint32_t, std::uint32_t) override {
    return std::make_unique<BenchStream>(src_, w_, h_);
  }
  std::uint32_t scale() const override { return 1; }

 private:
  std::vector<std::vector<std::uint8_t>> src_;
  std::uint32_t w_, h_;
};

// The product's capture loop (grab and convert overlapping the encoding of the
// frame before) feeding our encoder, frames due at `fps`, for `seconds`:
// encoded frames per second from `settle` seconds on (an HEVC encoder that
// cannot keep up with one frame thread moves to two after its third second). `one_thread` holds
// HEVC to one frame thread, as before it could move.
double sustained_fps(Codec codec, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                     double seconds, double settle, bool one_thread) {
  using Clock = std::chrono::steady_clock;
  auto backend = std::make_shared<BenchBackend>(w, h);
  std::atomic<std::int64_t> packets = 0;
  std::unique_ptr<quellora_codec::mac::Encoder> enc;
  auto cap = quellora_capture::mac::video::VideoCapture::start(
      backend, 1, fps, [&](const quellora_capture::PixelBufferRef& f, std::int64_t pts) {
        if (!enc) {
          auto made = quellora_codec::mac::Encoder::create(
              codec, w, h, kMbps, kFps,
              [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
                packets += p ? 1 : 0;
              });
          if (!made) return;
          enc = std::move(*made);
          if (one_thread) enc->use_frame_threads(1);
        }
        (void)enc->encode(*f, pts, false);
      });
  if (!cap) return 0;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const std::int64_t before = packets.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds - settle));
  const std::int64_t counted = packets.load() - before;
  const auto end = Clock::now();
  cap->reset();  // stops the capture and ends the encoder on its thread
  if (counted <= 1) return 0;
  return static_cast<double>(counted) / std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  struct Size {
    const char* label;
    std::uint32_t w, h;
  };
  const Size sizes[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};
  const std::pair<const char*, Codec> codecs[] = {{"hevc", Codec::hevc}, {"h264", Codec::h264}};
  std::vector<std::string> rows;
  for (const auto& [cname, codec] : codecs) {
    for (const Size& s : sizes) {
      const std::string row = std::string(cname) + "/" + s.label;
      // Side by side: the whole path, our encoder alone, bare libavcodec.
      for (const char* kind : {"ours/", "enc/", "bare/"}) {
        const std::string name = kind + row;
        auto* b = kind[0] == 'b'
                      ? benchmark::RegisterBenchmark(name.c_str(), BM_Bare, codec, s.w, s.h)
                      : benchmark::RegisterBenchmark(name.c_str(), BM_Ours, codec, s.w, s.h,
                                                     kind[0] == 'o');
        b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
      }
      benchmark::RegisterBenchmark(("side/" + row).c_str(), BM_Side, codec, s.w, s.h, row)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(4.0);
      rows.push_back(row);
    }
  }
  // A filtered run measures only what it names.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered |= std::string(argv[i]).starts_with("--benchmark_filter");
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each run alone, then the same in turns (the figure to trust on a busy machine).
  auto table = [&rows](const char* title, auto ms_of) {
    std::printf("\n%s\n%-12s %9s %9s %9s %11s %10s\n", title, "codec/size", "ours ms", "enc ms",
                "bare ms", "ours/bare", "enc/bare");
    for (const std::string& row : rows) {
      const auto [ours, enc, bare] = ms_of(row);
      if (ours <= 0 || enc <= 0 || bare <= 0) continue;
      std::printf("%-12s %9.2f %9.2f %9.2f %11.2f %10.2f\n", row.c_str(), ours, enc, bare,
                  ours / bare, enc / bare);
    }
  };
  table("runs one after another", [](const std::string& row) {
    return std::array<double, 3>{g_ms["ours/" + row], g_ms["enc/" + row], g_ms["bare/" + row]};
  });
  table("in turns, frame by frame (medians)", [](const std::string& row) { return g_side[row]; });
  if (filtered) return 0;
  // HEVC beside itself held to one frame thread, in turns, three times; then every codec at 60
  // and 240 Hz.
  std::printf(
      "\nour capture loop and encoder, grabbing while encoding, frames due at 60 Hz, "
      "busy content\n(frames per second from 4.5 s on, medians of three in turns; goal 60)\n");
  std::printf("%-12s %18s %14s %8s\n", "codec/size", "one frame thread", "ours", "ratio");
  for (const Size& s : sizes) {
    std::vector<double> one, ours;
    for (int r = 0; r < 3; ++r) {
      one.push_back(sustained_fps(Codec::hevc, s.w, s.h, 60, 10.5, 4.5, true));
      ours.push_back(sustained_fps(Codec::hevc, s.w, s.h, 60, 10.5, 4.5, false));
    }
    std::ranges::sort(one);
    std::ranges::sort(ours);
    std::printf("%-12s %14.1f fps %10.1f fps %8.2f\n", (std::string("hevc/") + s.label).c_str(),
                one[1], ours[1], one[1] > 0 ? ours[1] / one[1] : 0.0);
  }
  std::printf("\n%-12s %14s %22s\n", "codec/size", "due at 60 Hz", "due at 240 Hz: ms/frame");
  for (const auto& [cname, codec] : codecs) {
    for (const Size& s : sizes) {
      const double at60 = sustained_fps(codec, s.w, s.h, 60, 10.5, 4.5, false);
      const double at240 = sustained_fps(codec, s.w, s.h, 240, 10.5, 4.5, false);
      std::printf("%-12s %10.1f fps %10.1f fps %8.2f\n",
                  (std::string(cname) + "/" + s.label).c_str(), at60, at240,
                  at240 > 0 ? 1000.0 / at240 : 0.0);
    }
  }
  return 0;
}
