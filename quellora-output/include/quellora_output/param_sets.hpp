#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quellora_codec/annexb.hpp"

// The HEVC NAL handling the receiver's window needs on top of the Annex B tools.
namespace quellora_output::video {

using quellora_codec::annexb::ParamSets;

inline constexpr int hevc_vps = 32, hevc_sps = 33, hevc_pps = 34, hevc_aud = 35;

// The unit's NAL units other than parameter sets, delimiters and empty units, as Annex B with
// 4-byte start codes: what the decoder gets after the sets it was configured with.
std::vector<std::uint8_t> picture_units(std::span<const std::uint8_t> annexb);

struct PictureSize {
  std::uint32_t width = 0, height = 0;  // luma samples shown (the conformance window's)
};

// The picture size a sequence parameter set NAL unit (its two header bytes first) declares;
// nothing for a unit that is cut short or not an SPS.
std::optional<PictureSize> sps_picture_size(std::span<const std::uint8_t> sps);

// Slice threads for the decoder: a picture of 1080p or more decodes its rows in parallel
// (the encoder's wavefront rows), a smaller one alone, as the hand-offs cost more than they save.
int decoder_threads(PictureSize size, unsigned cores);

}  // namespace quellora_output::video
