#pragma once

#include <cstdint>
#include <span>
#include <vector>

// HEVC NAL scanning the receiver needs: start-code splitting and the latest parameter sets.
namespace quellora_output::video {

// NAL unit payloads (without start codes) of an Annex B buffer, in order; empty units skipped.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> annexb);

inline int hevc_type(std::span<const std::uint8_t> nal) {
  return nal.empty() ? -1 : (nal[0] >> 1) & 0x3f;
}

inline constexpr int hevc_vps = 32, hevc_sps = 33, hevc_pps = 34, hevc_aud = 35;

class ParamSets {
 public:
  // Records every VPS, SPS and PPS of the unit; true when any of them changed (absent → present
  // counts as a change).
  bool observe(std::span<const std::uint8_t> annexb);
  bool complete() const { return !vps.empty() && !sps.empty() && !pps.empty(); }

  std::vector<std::uint8_t> vps, sps, pps;
};

// The unit's NAL units other than parameter sets and delimiters, as Annex B with 4-byte codes.
std::vector<std::uint8_t> picture_units(std::span<const std::uint8_t> annexb);

}  // namespace quellora_output::video
