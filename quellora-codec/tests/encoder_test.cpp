// Real encodes through libx265 and libx264, decoded back with libavcodec.
#include <gtest/gtest.h>

#include "quellora_codec/annexb.hpp"
#include "quellora_codec/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using quellora_capture::PixelBuffer;
using namespace quellora_codec;
using namespace quellora_codec::mac;

// Both sides are even, as pattern() fills chroma planes of half the width and height.
constexpr std::uint32_t kW = 320, kH = 240;

// Draws a picture that moves with n: a diagonal luma ramp from 16 to 215 that shifts by four
// levels per frame, so the top left pixel is 16 in frame 0 and 20 in frame 1, over flat chroma of
// 104 + n and 144 + n. Rows are reached through the stride, which can be larger than the width.
std::shared_ptr<PixelBuffer> pattern(int n) {
  auto buf = PixelBuffer::allocate(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      buf->data[0][y * buf->stride[0] + x] = static_cast<std::uint8_t>(16 + (x + y + 4 * n) % 200);
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (std::uint32_t y = 0; y < kH / 2; ++y) {
      for (std::uint32_t x = 0; x < kW / 2; ++x) {
        buf->data[p][y * buf->stride[p] + x] = static_cast<std::uint8_t>(64 + p * 40 + n);
      }
    }
  }
  return buf;
}

// H.264 keeps the type in the low five bits of the first byte, so that branch needs a unit of at
// least one byte.
int nal_kind(Codec c, annexb::View nal) {
  return c == Codec::hevc ? annexb::nal_type(nal) : nal[0] & 0x1f;
}

// forced is the index of the one frame that is asked to be a keyframe. out and errors stand
// outside the inner scope because the callback writes to them by reference, and errors is checked
// only once the encoder is destroyed.
std::vector<Packet> encode_run(Codec codec, int frames, int forced) {
  std::vector<Packet> out;
  std::vector<std::string> errors;
  {
    auto enc = Encoder::create(codec, kW, kH, 2, 30, [&](std::expected<Packet, std::string> p) {
      if (p) {
        out.push_back(std::move(*p));
      } else {
        errors.push_back(p.error());
      }
    });
    EXPECT_TRUE(enc.has_value()) << enc.error();
    if (!enc) return out;
    for (int i = 0; i < frames; ++i) {
      auto r = (*enc)->encode(*pattern(i), 1000 + i * 33'333, i == forced);
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
  EXPECT_TRUE(errors.empty());
  return out;
}

// Counts the frames that a new decoder gets from the packets at from and later. It has no earlier
// state, so a start in the middle needs a keyframe that brings its own parameter sets.
int decode_count(Codec codec, const std::vector<Packet>& packets, std::size_t from) {
  const AVCodec* dec =
      avcodec_find_decoder(codec == Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int decoded = 0;
  // The loop ends when the decoder wants more input or has finished. Emptying it after each packet
  // matters because avcodec_send_packet can refuse input while frames are waiting.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->width, static_cast<int>(kW));
      ++decoded;
    }
  };
  for (std::size_t i = from; i < packets.size(); ++i) {
    // pkt only borrows these bytes: its buf stays null, so the vector keeps ownership and
    // av_packet_free does not release them. The cast is there because the field is not const.
    pkt->data = const_cast<std::uint8_t*>(packets[i].data.data());
    pkt->size = static_cast<int>(packets[i].data.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0) << "packet " << i;
    drain();
  }
  // A null packet starts draining; without it, frames the decoder still holds back would be
  // missing from the count.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return decoded;
}

class EncoderRun : public ::testing::TestWithParam<Codec> {};

TEST_P(EncoderRun, PacketsAreAnnexBWithParameterSetsOnEveryKeyframe) {
  const Codec codec = GetParam();
  const std::vector<Packet> packets = encode_run(codec, 10, 6);
  ASSERT_EQ(packets.size(), 10u);
  const std::vector<int> params =
      codec == Codec::hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  // HEVC has two IDR types, 19 and 20, and H.264 has one, so a range serves both.
  const int idr_low = codec == Codec::hevc ? 19 : 5, idr_high = codec == Codec::hevc ? 20 : 5;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    EXPECT_EQ(p.pts, 1000 + static_cast<std::int64_t>(i) * 33'333) << i;
    EXPECT_EQ(p.keyframe, i == 0 || i == 6) << i;
    const auto spans = annexb::nal_spans(p.data);
    ASSERT_FALSE(spans.empty());
    // Nothing may stand before the first start code, and each code has four bytes.
    EXPECT_EQ(spans.front().start, 0u);
    for (const auto& s : spans) EXPECT_EQ(s.nal_start - s.start, 4u) << "frame " << i;
    const auto nals = annexb::nal_units(p.data);
    if (p.keyframe) {
      // Strictly more units than sets keeps nals[k] in range and leaves at least one unit for the
      // picture itself.
      ASSERT_GT(nals.size(), params.size());
      for (std::size_t k = 0; k < params.size(); ++k)
        EXPECT_EQ(nal_kind(codec, nals[k]), params[k]);
      bool idr = false;
      for (auto n : nals) {
        const int t = nal_kind(codec, n);
        idr = idr || (t >= idr_low && t <= idr_high);
      }
      EXPECT_TRUE(idr) << "keyframe " << i << " is not IDR";
    } else {
      for (auto n : nals) {
        for (int t : params) EXPECT_NE(nal_kind(codec, n), t) << "delta frame " << i;
      }
    }
  }
  EXPECT_EQ(decode_count(codec, packets, 0), 10);
  // The forced keyframe starts a stream on its own.
  EXPECT_EQ(decode_count(codec, packets, 6), 4);
}

// The last argument names each run after its codec instead of by a plain index.
INSTANTIATE_TEST_SUITE_P(Codecs, EncoderRun, ::testing::Values(Codec::hevc, Codec::h264),
                         [](const auto& info) { return std::string(codec_debug(info.param)); });

// No encode call here forces a keyframe, so the one at frame 8 comes from use_frame_threads(2)
// just before it. The size is checked after the scope, so frames still inside the encoder must
// reach the callback by the time it is destroyed.
TEST(HevcFrameThreads, MovingToTwoGoesOnWithAKeyframeAndLosesNoFrame) {
  std::vector<Packet> out;
  {
    auto enc =
        Encoder::create(Codec::hevc, kW, kH, 2, 30, [&](std::expected<Packet, std::string> p) {
          ASSERT_TRUE(p.has_value()) << p.error();
          out.push_back(std::move(*p));
        });
    ASSERT_TRUE(enc.has_value()) << enc.error();
    for (int i = 0; i < 20; ++i) {
      if (i == 8) (*enc)->use_frame_threads(2);
      ASSERT_TRUE((*enc)->encode(*pattern(i), 1000 + i * 33'333, false).has_value());
    }
  }
  ASSERT_EQ(out.size(), 20u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].pts, 1000 + static_cast<std::int64_t>(i) * 33'333) << i;
    EXPECT_EQ(out[i].keyframe, i == 0 || i == 8) << i;
  }
  // One stream to a decoder that was never told: every frame decodes, and so does the stream
  // from the new keyframe on.
  EXPECT_EQ(decode_count(Codec::hevc, out, 0), 20);
  EXPECT_EQ(decode_count(Codec::hevc, out, 8), 12);
}

// The share is cores divided by encoders, rounded down and kept between 2 and 10: 15 and 4 give 3,
// 4 and 6 give 0 and so 2, 64 and 2 give 32 and so 10. Zero encoders count as one.
TEST(HevcFrameThreads, PoolsShareTheCoresAmongTheEncodersOpenAtMostTen) {
  struct Case {
    unsigned cores;
    int encoders;
    int want;
  };
  for (const Case& c : std::vector<Case>{{15, 1, 10},
                                         {8, 1, 8},
                                         {6, 1, 6},
                                         {15, 2, 7},
                                         {15, 4, 3},
                                         {16, 4, 4},
                                         {15, 8, 2},
                                         {4, 6, 2},
                                         {0, 1, 2},
                                         {15, 0, 10},
                                         {64, 2, 10}}) {
    EXPECT_EQ(hevc_pool_threads(c.cores, c.encoders), c.want) << c.cores << " " << c.encoders;
  }
}

// The border is 85 % of 16,666 µs, about 14,166. The first second is warm-up and two slow seconds
// in a row must follow, so a picture slow from the start asks at frame 179, the end of the third
// second, and one slow from frame 120 asks at frame 239.
TEST(HevcFrameThreads, TwoSecondsOfFramesOverTheirIntervalAskForTwo) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> took_us;  // at 60 fps: an interval of 16,666 µs
    int switches_at;                    // the frame after which two are asked for; -1: never
    std::int64_t gap_us = 16'667;       // between the frames' time stamps
  };
  auto repeat = [](std::int64_t us, int n) { return std::vector<std::int64_t>(n, us); };
  // Slows frames 0, 60, 120 and so on. With 8,000 and 60,000 µs a second still averages about
  // 8,867 µs per frame, far under the border.
  auto with_keyframes = [](std::int64_t us, std::int64_t key_us, int n) {
    std::vector<std::int64_t> v(n, us);
    for (int i = 0; i < n; i += 60) v[i] = key_us;
    return v;
  };
  // At half the rate about 31 frames fill a second, so the third one ends at frame 92; counting 60
  // frames to a second would give 179.
  const std::vector<Case> cases = {
      {"a flat picture", repeat(8'000, 600), -1},
      {"busy, just under 85 %", repeat(14'000, 600), -1},
      {"busy, over 85 %: judged from the second second", repeat(15'000, 600), 179},
      {"a slow keyframe each second", with_keyframes(8'000, 60'000, 600), -1},
      {"slow from the third second",
       [] {
         std::vector<std::int64_t> v(120, 8'000);
         v.resize(300, 20'000);
         return v;
       }(),
       239},
      {"a slow first second, while warming up",
       [] {
         std::vector<std::int64_t> v(60, 30'000);
         v.resize(600, 8'000);
         return v;
       }(),
       -1},
      {"one slow second among fast ones",
       [] {
         std::vector<std::int64_t> v(120, 8'000);
         v.resize(180, 20'000);
         v.resize(600, 8'000);
         return v;
       }(),
       -1},
      // A second is one of time: frames that come at half the rate, as an encoder that does not
      // keep up delivers them, ask for two after three seconds, not six.
      {"busy at half the rate", repeat(30'000, 300), 92, 33'333},
      {"flat at half the rate", repeat(8'000, 300), -1, 33'333},
  };
  for (const Case& c : cases) {
    FrameThreadChoice choice(60);
    int at = -1;
    // Far from zero and too large for 32 bits, so seconds have to be measured from the first
    // frame's stamp.
    const std::int64_t start = 5'000'000'000;  // a monotonic clock's time stamps
    for (std::size_t i = 0; i < c.took_us.size(); ++i) {
      const std::int64_t pts = start + static_cast<std::int64_t>(i) * c.gap_us;
      // encoded() stands first so that it runs for every frame; with the test of at in front, the
      // choice would get no more frames after its first yes.
      if (choice.encoded(c.took_us[i], pts) && at < 0) at = static_cast<int>(i);
    }
    EXPECT_EQ(at, c.switches_at) << c.name;
    if (at >= 0) {
      // A frame of 1 µs, long after the last one, still gets true: the answer does not go back.
      EXPECT_TRUE(choice.encoded(1, start + 100'000'000)) << c.name << ": stays at two";
    }
  }
}

}  // namespace
