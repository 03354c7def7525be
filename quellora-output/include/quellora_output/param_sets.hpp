#pragma once

#include <cstdint>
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

}  // namespace quellora_output::video
