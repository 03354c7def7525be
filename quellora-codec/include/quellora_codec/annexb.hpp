#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// HEVC Annex B tools: NAL unit and access-unit splitting, conversion to
// length-prefixed units, and a store of the latest parameter sets. All pure.
namespace quellora_codec::annexb {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// One NAL unit in an Annex B buffer: `start` is where its start code begins
// (the leading zero of a 4-byte code), the unit's bytes are [nal_start, nal_end),
// and nal_end is the next span's start, or the buffer's end for the last one.
struct NalSpan {
  std::size_t start = 0;
  std::size_t nal_start = 0;
  std::size_t nal_end = 0;
  bool operator==(const NalSpan&) const = default;
};

std::vector<NalSpan> nal_spans(View buffer);

// The NAL units in order, empty ones (two start codes in a row) included.
std::vector<View> nal_units(View buffer);

// HEVC NAL unit type, (first byte >> 1) & 0x3f; 255 for an empty unit.
std::uint8_t nal_type(View nal);

// HEVC IRAP types 16..23.
bool is_irap(std::uint8_t type);

// HEVC access units, each from its first start code to the next unit's first.
std::vector<View> access_units(View buffer);

// The unit's NAL units behind 4-byte big-endian lengths, without VPS, SPS, PPS
// and delimiters; an empty unit becomes a length of 0.
Bytes to_length_prefixed(View access_unit);

// The reverse: 4-byte big-endian length prefixes to Annex B; a last length
// that claims more than remains is cut at the buffer's end.
Bytes from_length_prefixed(View data);

// The same NAL units, each behind the 4-byte start code 00 00 00 01; bytes
// before the first start code are dropped.
Bytes normalize_start_codes(View buffer);

// The latest VPS, SPS and PPS seen on one stream, each one NAL unit without
// start code.
struct ParamSets {
  std::optional<Bytes> vps;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;

  // Remembers the unit's parameter sets (the last of a type wins); true when
  // any of the three changed, absent versus present included.
  bool observe(View access_unit);

  // The unit, with the stored sets in front when it is IRAP, lacks one of the
  // three and all three are stored; otherwise an unchanged copy.
  Bytes prepend_if_missing(View access_unit) const;
};

}  // namespace quellora_codec::annexb
