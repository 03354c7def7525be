/*
 * Checks how Annex B byte streams are split into NAL units and access units, how they are
 * converted to and from length-prefixed form, and how HEVC parameter sets are stored and put back.
 * nal() makes one small unit and stream() joins units behind four-byte start codes, so inputs and
 * expected results come from the same builders and compare byte for byte. Access units come back
 * as views, so they go through copies() before a comparison.
 */
#include "quellora_codec/annexb.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

using namespace quellora_codec::annexb;

// Takes ints, so a test can pass a computed value such as a size without a narrowing error; each
// is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// An HEVC NAL unit of the given type; slices carry first_slice_segment_in_pic_flag.
Bytes nal(int type, bool first_slice = true, int payload = 0xaa) {
  // The type sits above the lowest bit of the first byte, hence the shift: IDR, 19, gives 0x26,
  // and the whole default unit is 26 01 80 aa. Types from 32 up get no flag byte, so nal(VPS) is
  // 40 01 aa.
  Bytes n{static_cast<std::uint8_t>(type << 1), 1};
  if (type < 32) n.push_back(first_slice ? 0x80 : 0x00);
  n.push_back(static_cast<std::uint8_t>(payload));
  return n;
}

// An empty element adds a bare start code, which is how the tests below make a unit with no bytes.
Bytes stream(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<Bytes> copies(const std::vector<View>& views) {
  std::vector<Bytes> out;
  for (View v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

constexpr int AUD = 35, VPS = 32, SPS = 33, PPS = 34, IDR = 19, TRAIL = 1, PREFIX_SEI = 39,
              SUFFIX_SEI = 40;

// A span holds the offset of the start code, the offset of the first byte after it and an
// exclusive end, which is where the next span starts. With leading garbage the code begins at 2
// and the unit at 5, and the two 7s belong to no span.
TEST(NalSpans, Table) {
  struct Case {
    std::string name;
    Bytes in;
    std::vector<NalSpan> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"two bytes", bytes({0, 0}), {}},
      {"bare start code", bytes({0, 0, 1}), {{0, 3, 3}}},
      {"three-byte code", bytes({0, 0, 1, 0x40, 1}), {{0, 3, 5}}},
      {"four-byte code", bytes({0, 0, 0, 1, 0x40, 1}), {{0, 4, 6}}},
      {"no start code", bytes({1, 2, 3, 4, 5, 6}), {}},
      {"two empty units", bytes({0, 0, 1, 0, 0, 1}), {{0, 3, 3}, {3, 6, 6}}},
      {"leading garbage", bytes({7, 7, 0, 0, 1, 0x26}), {{2, 5, 6}}},
      {"mixed codes", bytes({0, 0, 0, 1, 0x40, 0, 0, 1, 0x42}), {{0, 4, 5}, {5, 8, 9}}},
      // Zero bytes before a 3-byte code stay in the unit before it.
      {"trailing zeros", bytes({0, 0, 1, 0x26, 0, 0, 0, 0, 1, 0x02}), {{0, 3, 5}, {5, 9, 10}}},
      {"code in last three bytes", bytes({0, 0, 1, 0x26, 9, 0, 0, 1}), {{0, 3, 5}, {5, 8, 8}}},
  };
  for (const Case& c : cases) EXPECT_EQ(nal_spans(c.in), c.want) << c.name;
}

TEST(NalUnits, TypesAndIrap) {
  // The middle unit is empty: it still counts, and its type reads as 255, a value that no six-bit
  // type can have.
  const Bytes s = stream({nal(VPS), {}, nal(IDR)});
  const std::vector<View> units = nal_units(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(nal_type(units[0]), VPS);
  EXPECT_EQ(nal_type(units[1]), 255);
  EXPECT_EQ(nal_type(units[2]), IDR);
  EXPECT_FALSE(is_irap(15));
  EXPECT_TRUE(is_irap(16));
  EXPECT_TRUE(is_irap(23));
  EXPECT_FALSE(is_irap(24));
}

// Once a slice has been seen, a delimiter, a VPS, a prefix SEI or a slice with its first flag set
// opens the next access unit. Parameter sets ahead of the first slice do not, so VPS SPS PPS IDR
// TRAIL TRAIL splits into 4, 1 and 1.
TEST(AccessUnits, SplitsWhereAPictureBegins) {
  struct Case {
    std::string name;
    std::vector<Bytes> nals;
    std::vector<std::size_t> sizes;  // NAL units per access unit
  };
  const std::vector<Case> cases = {
      {"delimiters",
       {nal(AUD), nal(VPS), nal(SPS), nal(PPS), nal(IDR), nal(IDR, false), nal(AUD), nal(TRAIL)},
       {6, 2}},
      {"no delimiters",
       {nal(VPS), nal(SPS), nal(PPS), nal(IDR), nal(TRAIL), nal(TRAIL)},
       {4, 1, 1}},
      {"vps after a slice", {nal(IDR), nal(VPS), nal(SPS), nal(PPS), nal(IDR)}, {1, 4}},
      {"prefix sei after a slice", {nal(TRAIL), nal(PREFIX_SEI), nal(TRAIL)}, {1, 2}},
      {"suffix sei never splits", {nal(TRAIL), nal(SUFFIX_SEI), nal(TRAIL, false)}, {3}},
      {"second slice of a picture", {nal(TRAIL), nal(TRAIL, false), nal(TRAIL, false)}, {3}},
      {"reserved type never splits", {nal(TRAIL), nal(45), nal(TRAIL, false)}, {3}},
  };
  for (const Case& c : cases) {
    Bytes s;
    std::vector<Bytes> want;
    // k runs on across access units, so the counts in sizes must not add up to more than the
    // number of nals, or nals[k] reads past the end.
    std::size_t k = 0;
    for (std::size_t count : c.sizes) {
      Bytes unit;
      for (std::size_t j = 0; j < count; ++j, ++k) {
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), c.nals[k].begin(), c.nals[k].end());
      }
      s.insert(s.end(), unit.begin(), unit.end());
      want.push_back(unit);
    }
    EXPECT_EQ(copies(access_units(s)), want) << c.name;
  }
  EXPECT_TRUE(access_units(bytes({1, 2, 3, 4, 5})).empty());
}

// The empty unit opens nothing, so it stays with the IDR before it, start code included, and the
// split falls at TRAIL.
TEST(AccessUnits, EmptyUnitsAreSkippedAndLeadingBytesDropped) {
  Bytes s = bytes({9, 9});
  const Bytes rest = stream({nal(IDR), {}, nal(TRAIL)});
  s.insert(s.end(), rest.begin(), rest.end());
  const std::vector<Bytes> units = copies(access_units(s));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], stream({nal(IDR), {}}));
  EXPECT_EQ(units[1], stream({nal(TRAIL)}));
}

// Each unit kept becomes a four-byte big-endian length and its bytes, here 0 0 0 4 and then 26 01
// 80 aa.
TEST(LengthPrefixed, DropsParameterSetsAndDelimiters) {
  const Bytes idr = nal(IDR);
  const Bytes out = to_length_prefixed(stream({nal(AUD), nal(VPS), nal(SPS), nal(PPS), idr}));
  Bytes want = bytes({0, 0, 0, static_cast<int>(idr.size())});
  want.insert(want.end(), idr.begin(), idr.end());
  EXPECT_EQ(out, want);
  // An empty unit is written as a length of 0; an SEI is kept.
  EXPECT_EQ(to_length_prefixed(bytes({0, 0, 1, 0, 0, 1, 0x4e, 1})),
            bytes({0, 0, 0, 0, 0, 0, 0, 2, 0x4e, 1}));
}

// The second unit's length of 1 has the same bytes as a start code, so only the first prefix
// changes.
TEST(LengthPrefixed, BackToAnnexB) {
  EXPECT_EQ(from_length_prefixed(bytes({0, 0, 0, 2, 0x26, 1, 0, 0, 0, 1, 0x02})),
            bytes({0, 0, 0, 1, 0x26, 1, 0, 0, 0, 1, 0x02}));
  // The last unit claims more than remains: cut at the buffer's end.
  EXPECT_EQ(from_length_prefixed(bytes({0, 0, 0, 9, 0x26, 1})), bytes({0, 0, 0, 1, 0x26, 1}));
  // The largest 32-bit length is cut too, to the single byte left; added to a 32-bit offset it
  // would wrap.
  EXPECT_EQ(from_length_prefixed(bytes({0xff, 0xff, 0xff, 0xff, 7})), bytes({0, 0, 0, 1, 7}));
  EXPECT_TRUE(from_length_prefixed(bytes({0, 0, 0})).empty());
}

TEST(NormalizeStartCodes, EveryCodeBecomesFourBytes) {
  EXPECT_EQ(normalize_start_codes(bytes({5, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 0, 0, 1, 0x26})),
            bytes({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 0, 0, 0, 1, 0x26}));
  EXPECT_TRUE(normalize_start_codes(bytes({1, 2, 3})).empty());
}

// The same three sets a second time give false. Sets are kept without start codes, and a type
// absent from a call keeps its old value, so the VPS survives the call that has only SPS units.
TEST(ParamSets, ObserveReportsChanges) {
  ParamSets ps;
  EXPECT_FALSE(ps.observe(stream({nal(TRAIL)})));
  EXPECT_TRUE(ps.observe(stream({nal(VPS), nal(SPS), nal(PPS), nal(IDR)})));
  EXPECT_FALSE(ps.observe(stream({nal(VPS), nal(SPS), nal(PPS), nal(IDR)})));
  // The last of several of one type wins.
  EXPECT_TRUE(ps.observe(stream({nal(SPS, true, 1), nal(SPS, true, 2)})));
  EXPECT_EQ(ps.sps, nal(SPS, true, 2));
  EXPECT_EQ(ps.vps, nal(VPS));
}

// A picture that is not a keyframe, or one that has all three sets, comes back unchanged. So does
// a bare IDR when not all three are stored: partial lacks a PPS and adds nothing rather than two
// sets.
TEST(ParamSets, PrependIfMissing) {
  ParamSets empty;
  ParamSets stored;
  stored.observe(stream({nal(VPS), nal(SPS), nal(PPS)}));
  ParamSets partial;
  partial.observe(stream({nal(VPS), nal(SPS)}));

  const Bytes bare_idr = stream({nal(IDR)});
  const Bytes full_idr = stream({nal(VPS), nal(SPS), nal(PPS), nal(IDR)});
  const Bytes trail = stream({nal(TRAIL)});
  const Bytes sps_only = stream({nal(SPS), nal(IDR)});

  EXPECT_EQ(stored.prepend_if_missing(trail), trail);
  EXPECT_EQ(stored.prepend_if_missing(full_idr), full_idr);
  EXPECT_EQ(empty.prepend_if_missing(bare_idr), bare_idr);
  EXPECT_EQ(partial.prepend_if_missing(bare_idr), bare_idr);
  EXPECT_EQ(stored.prepend_if_missing(bare_idr), full_idr);
  // A unit that carries one of three gets all three stored sets in front.
  Bytes want = stream({nal(VPS), nal(SPS), nal(PPS)});
  // The unit's own SPS is not removed, so the result runs VPS SPS PPS SPS IDR.
  want.insert(want.end(), sps_only.begin(), sps_only.end());
  EXPECT_EQ(stored.prepend_if_missing(sps_only), want);
}

}  // namespace
