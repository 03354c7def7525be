/*
 * Reduces an HEVC unit to its picture data and derives the decoder's thread count from the picture
 * size in its SPS. The size is parsed field by field up to the cropping window through a reader
 * that strips escape bytes first. A read past the end only marks the reader as failed, so the
 * parse runs straight on and is checked once before a size is returned.
 */
#include "quellora_output/param_sets.hpp"

#include <algorithm>

namespace quellora_output::video {

// A unit of nothing but parameter sets and delimiters gives an empty result, which VideoSink::push
// takes as nothing to enqueue.
std::vector<std::uint8_t> picture_units(std::span<const std::uint8_t> annexb) {
  namespace ab = quellora_codec::annexb;
  std::vector<std::uint8_t> out;
  out.reserve(annexb.size() + 16);
  for (auto nal : ab::nal_units(annexb)) {
    if (nal.empty()) continue;
    int t = ab::nal_type(nal);
    if (t == hevc_vps || t == hevc_sps || t == hevc_pps || t == hevc_aud) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

namespace {

// Bits of a NAL unit's payload, the emulation prevention bytes (00 00 03) left out.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> nal) {
    bytes_.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
      // 00 00 03 01 becomes 00 00 01. The count restarts at the dropped byte, so in 00 00 03 00 00
      // 03 both 03 bytes go.
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      bytes_.push_back(b);
    }
  }

  // Reading past the end sets the failure, which every later read keeps.
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }

  // Exp-Golomb code: 00101 has two leading zeros, so the value is 3 plus the next two bits (01),
  // which is 4.
  std::uint32_t ue() {
    int zeros = 0;
    while (!failed_ && bits(1) == 0) {
      // With 31 zeros the largest value is 2^32 - 2, which still fits; one more zero could
      // overflow the result.
      if (++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }

  void skip(int n) { (void)bits(n); }
  bool failed() const { return failed_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<PictureSize> sps_picture_size(std::span<const std::uint8_t> sps) {
  if (sps.size() < 2 || quellora_codec::annexb::nal_type(sps) != hevc_sps) return std::nullopt;
  BitReader r(sps);
  r.skip(16);  // NAL header
  r.skip(4);   // sps_video_parameter_set_id
  const std::uint32_t sub_layers = r.bits(3);
  r.skip(1);   // temporal id nesting
  r.skip(96);  // general profile, tier, flags and level
  std::vector<std::pair<bool, bool>> present(sub_layers);
  for (auto& [profile, level] : present) {
    profile = r.bits(1) != 0;
    level = r.bits(1) != 0;
  }
  // The flag pairs are padded to eight entries: two sub-layers leave 12 bits to skip.
  if (sub_layers > 0) r.skip(2 * (8 - static_cast<int>(sub_layers)));
  for (auto [profile, level] : present) r.skip((profile ? 88 : 0) + (level ? 8 : 0));
  (void)r.ue();  // sps_seq_parameter_set_id
  const std::uint32_t chroma = r.ue();
  if (chroma == 3) r.skip(1);  // separate colour planes
  const std::uint64_t width = r.ue(), height = r.ue();
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.bits(1) != 0) left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
  // The conformance window counts in chroma samples.
  const std::uint64_t cw = chroma == 1 || chroma == 2 ? 2 : 1, ch = chroma == 1 ? 2 : 1;
  // Checked before subtracting, as a crop as large as the picture would wrap round. In 4:2:0,
  // height 1088 with a bottom offset of 4 gives 1088 - 2 * 4 = 1080.
  if (r.failed() || width <= cw * (left + right) || height <= ch * (top + bottom))
    return std::nullopt;
  return PictureSize{static_cast<std::uint32_t>(width - cw * (left + right)),
                     static_cast<std::uint32_t>(height - ch * (top + bottom))};
}

int decoder_threads(PictureSize size, unsigned cores) {
  constexpr std::uint64_t kParallelFrom = 1920ull * 1080;
  if (std::uint64_t{size.width} * size.height < kParallelFrom) return 1;
  // A single core halves to 0, which the clamp raises to 1.
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

}  // namespace quellora_output::video
