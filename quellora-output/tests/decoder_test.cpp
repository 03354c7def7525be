/*
 * Runs real encoder output through the decoder and the SPS parser, so both are tested on the sets
 * and units that the encoder produces. A synthetic picture is encoded, each unit is decoded and
 * its luma is compared with the source. The same units supply parameter sets for the size tests,
 * while a hand-built bit string covers a code that is too long. The thread rule and junk input are
 * tested without the encoder.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>

#include "linux/decoder.hpp"
#include "quellora_codec/annexb.hpp"
#include "quellora_codec/encoder.hpp"
#include "quellora_output/param_sets.hpp"
#include "quellora_output/video.hpp"

namespace {

using quellora_capture::PixelBuffer;

// Four luma blocks and a chroma tint per quadrant.
std::shared_ptr<PixelBuffer> pattern(std::uint32_t w, std::uint32_t h) {
  // Top left and bottom right get luma 200, the other two quadrants 40. The chroma planes are flat
  // and half as large each way.
  auto p = PixelBuffer::allocate(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      p->data[0][y * p->stride[0] + x] = (x < w / 2) == (y < h / 2) ? 200 : 40;
  for (int c = 1; c < 3; ++c)
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x)
        p->data[c][y * p->stride[c] + x] = static_cast<std::uint8_t>(c == 1 ? 90 : 160);
  return p;
}

double luma_psnr(const PixelBuffer& a, const AVFrame& b) {
  double se = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      double d = double(a.data[0][y * a.stride[0] + x]) - b.data[0][y * b.linesize[0] + x];
      se += d * d;
    }
  double mse = se / (a.width * a.height);
  // Identical pictures would divide by zero, so they get a fixed high value instead.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Units of our encoder for `count` pictures of the pattern, the first a keyframe.
std::vector<std::vector<std::uint8_t>> encoded(const PixelBuffer& frame, int count) {
  std::vector<std::vector<std::uint8_t>> units;
  auto enc = quellora_codec::mac::Encoder::create(
      quellora_codec::Codec::hevc, frame.width, frame.height, 4, 30,
      [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
        // A failed ASSERT leaves only this lambda, so a packet with an error is not appended and
        // encoding goes on.
        ASSERT_TRUE(p.has_value()) << p.error();
        units.push_back(p->data);
      });
  EXPECT_TRUE(enc.has_value()) << enc.error();
  // ASSERT can't be used in a function that returns a value; the empty list makes the caller's own
  // ASSERT stop the test.
  if (!enc) return units;
  for (int i = 0; i < count; ++i) EXPECT_TRUE((*enc)->encode(frame, i * 33'333, i == 0));
  // The callback writes to units by reference, so the encoder is destroyed before the list is
  // handed back.
  enc->reset();
  return units;
}

TEST(HevcDecoder, DecodesOurEncodersUnitsOnePictureEach) {
  auto frame = pattern(320, 240);
  const auto units = encoded(*frame, 5);
  ASSERT_GE(units.size(), 5u);
  // Alone, and with the rows of each picture decoded in parallel.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto dec = quellora_output::video::HevcDecoder::open(threads);
    ASSERT_TRUE(dec.has_value()) << dec.error();
    EXPECT_EQ((*dec)->threads(), threads);
    int pictures = 0;
    // Starts at the value luma_psnr gives for identical pictures, so a real difference can only
    // lower it.
    double worst = 99;
    for (auto& u : units) {
      auto r = (*dec)->decode(u, [&](const AVFrame& f) {
        ++pictures;
        EXPECT_EQ(f.width, 320);
        worst = std::min(worst, luma_psnr(*frame, f));
      });
      ASSERT_TRUE(r.has_value()) << r.error();
      // The distance from the first element is the unit's index: after the third unit exactly
      // three pictures must have come out. This needs u to be a reference into units.
      EXPECT_EQ(pictures, static_cast<int>(&u - &units[0]) + 1);  // no picture held back
    }
    // 35 dB is a mean square error of about 20.6, some 4.5 luma levels.
    EXPECT_GT(worst, 35.0);
  }
}

TEST(SpsPictureSize, OurEncodersSetsGiveThePictureSizeCutOrOverlongSetsNothing) {
  namespace ab = quellora_codec::annexb;
  namespace v = quellora_output::video;
  // 1080 and 1366 are no multiples of the coding block: the set crops them.
  for (auto [w, h] : {std::pair{320u, 240u}, {1280u, 720u}, {1920u, 1080u}, {1366u, 768u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto units = encoded(*pattern(w, h), 1);
    ASSERT_FALSE(units.empty());
    std::vector<std::uint8_t> sps, pps;
    for (auto nal : ab::nal_units(units.front())) {
      if (ab::nal_type(nal) == v::hevc_sps) sps.assign(nal.begin(), nal.end());
      if (ab::nal_type(nal) == v::hevc_pps) pps.assign(nal.begin(), nal.end());
    }
    ASSERT_FALSE(sps.empty());
    auto size = v::sps_picture_size(sps);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, w);
    EXPECT_EQ(size->height, h);
    // A PPS is refused by its NAL type before a single field is read.
    EXPECT_FALSE(v::sps_picture_size(pps));
    // Cut before the size and its window are read whole.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{8},
                            std::size_t{15}, std::size_t{17}})
      EXPECT_FALSE(v::sps_picture_size(std::span(sps).first(std::min(cut, sps.size())))) << cut;
  }
  // A peer's set with a code longer than 32 bits is refused, not wrapped round into a size.
  std::string bits(4 + 3 + 1 + 96, '0');                      // ids, sub-layers, profile and level
  // The reader fails at the 32nd zero. The fields after it are well formed, so only the kept
  // failure stops a size from coming back.
  bits += std::string(40, '0') + "1" + std::string(40, '0');  // a 40-bit set id
  bits += "010";                                              // 4:2:0
  // The last 11 bits are 1921, and the code stands for one less.
  bits += std::string(10, '0') + "11110000001";               // width 1920
  bits += std::string(10, '0') + "10000111001";               // height 1080
  bits += "0";                                                // no cropping
  // Fills up the last byte, as the loop below converts eight digits at a time: 231 bits become
  // 232.
  bits.resize((bits.size() + 7) / 8 * 8, '1');
  // The header has to pass as an SPS, or the set would be refused for its type and the long code
  // never reached.
  std::vector<std::uint8_t> long_code = {0x42, 0x01};
  for (std::size_t i = 0; i < bits.size(); i += 8)
    long_code.push_back(static_cast<std::uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  EXPECT_FALSE(v::sps_picture_size(long_code));
}

TEST(DecoderThreads, RowsInParallelFrom1080pOnHalfTheCoresAtMostFour) {
  struct Case {
    std::uint32_t w, h;
    unsigned cores;
    int want;
  };
  // The portrait case has the same area as 1920x1080 and so counts as large, while 1900x1080 has
  // 2,052,000 pixels, short of the 2,073,600 needed.
  for (Case c : {Case{1280, 720, 16, 1},
                 {1920, 1080, 16, 4},
                 {1920, 1080, 6, 3},
                 {1920, 1080, 2, 1},
                 {1920, 1080, 1, 1},
                 {3840, 2160, 8, 4},
                 {1080, 1920, 8, 4},
                 {1900, 1080, 16, 1}}) {
    EXPECT_EQ(quellora_output::video::decoder_threads({c.w, c.h}, c.cores), c.want)
        << c.w << "x" << c.h << " on " << c.cores;
  }
}

// Passes when junk yields no picture and both decode and the flush after it return; the result of
// decode is left open.
TEST(HevcDecoder, GarbageIsReportedNotFatal) {
  auto dec = quellora_output::video::HevcDecoder::open();
  ASSERT_TRUE(dec.has_value());
  std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x02, 0x01, 0xff, 0xee, 0x00, 0x11};
  (void)(*dec)->decode(junk, [](const AVFrame&) { FAIL() << "no picture from junk"; });
  (*dec)->flush();
}

}  // namespace
