/*
 * Splits HEVC Annex B data at its start codes and rewrites it in other framings. Annex B input
 * goes through one scan, nal_spans, whose offsets nal_units turns into views for the conversions
 * and for ParamSets. Those views point into the caller's buffer and must not outlive it, while
 * functions returning Bytes hand out copies. Only ParamSets keeps state between calls: observe
 * fills what prepend_if_missing later reads.
 */
#include "quellora_codec/annexb.hpp"

#include <algorithm>
#include <array>

namespace quellora_codec::annexb {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};

void append(Bytes& out, View bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_nal(Bytes& out, View nal) {
  append(out, kStartCode);
  append(out, nal);
}

}  // namespace

std::vector<NalSpan> nal_spans(View buffer) {
  std::vector<NalSpan> spans;
  const std::size_t n = buffer.size();
  if (n <= 2) return spans;
  std::size_t p = 0;
  while (p + 3 <= n) {
    if (buffer[p] == 0 && buffer[p + 1] == 0 && buffer[p + 2] == 1) {
      // One zero before 00 00 01 joins the start code: 00 00 00 01 at offset 10 matches at p = 11
      // and gives start 10, nal_start 14. Further zeros stay at the end of the previous unit.
      const std::size_t start = (p > 0 && buffer[p - 1] == 0) ? p - 1 : p;
      if (!spans.empty()) spans.back().nal_end = start;
      // The end is provisional: it holds for the last unit, and the next start code found pulls it
      // back.
      spans.push_back({start, p + 3, n});
      if (n < p + 6) break;
      p += 3;
    } else {
      if (n < p + 4) break;
      p += 1;
    }
  }
  return spans;
}

std::vector<View> nal_units(View buffer) {
  std::vector<View> units;
  for (const NalSpan& s : nal_spans(buffer)) {
    units.push_back(buffer.subspan(s.nal_start, s.nal_end - s.nal_start));
  }
  return units;
}

std::uint8_t nal_type(View nal) {
  if (nal.empty()) return 255;
  return (nal[0] >> 1) & 0x3f;
}

bool is_irap(std::uint8_t type) { return type >= 16 && type <= 23; }

std::vector<View> access_units(View buffer) {
  std::vector<View> units;
  const std::vector<NalSpan> spans = nal_spans(buffer);
  if (spans.empty()) return units;

  auto nal_of = [&](const NalSpan& s) {
    return buffer.subspan(s.nal_start, s.nal_end - s.nal_start);
  };
  std::size_t unit_start = spans.front().start;
  const View first = nal_of(spans.front());
  bool vcl_seen = !first.empty() && nal_type(first) < 32;

  for (std::size_t i = 1; i < spans.size(); ++i) {
    const View nal = nal_of(spans[i]);
    if (nal.empty()) continue;
    const std::uint8_t t = nal_type(nal);
    bool boundary = false;
    if (t == 35) {
      boundary = true;
    } else if (t == 32 || t == 33 || t == 34 || t == 39) {
      // Parameter sets and prefix SEI (39) precede the picture they belong to, so they cut only
      // after a slice: types 32, 33, 34, 19, 32 split before the last 32.
      boundary = vcl_seen;
    } else if (t < 32) {
      // The top bit behind the two-byte header marks a picture's first slice; slices without it
      // continue the current picture.
      if (nal.size() > 2 && vcl_seen && (nal[2] & 0x80) != 0) {
        boundary = true;
      } else {
        vcl_seen = true;
      }
    }
    if (boundary) {
      units.push_back(buffer.subspan(unit_start, spans[i].start - unit_start));
      unit_start = spans[i].start;
      // A slice that opened the unit already counts; after a parameter set or delimiter, the first
      // slice must still join this unit.
      vcl_seen = t < 32;
    }
  }
  units.push_back(buffer.subspan(unit_start));
  return units;
}

Bytes to_length_prefixed(View access_unit) {
  Bytes out;
  out.reserve(access_unit.size() + 16);
  for (const View nal : nal_units(access_unit)) {
    // The mask ignores the type's low two bits, so 32 to 35 all match: 0x46 (35) gives 0x40, while
    // 0x4E (39) gives 0x48 and stays.
    if (!nal.empty() && (nal[0] & 0x78) == 0x40) continue;  // VPS, SPS, PPS, AUD
    const auto len = static_cast<std::uint32_t>(nal.size());
    out.push_back(static_cast<std::uint8_t>(len >> 24));
    out.push_back(static_cast<std::uint8_t>(len >> 16));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    append(out, nal);
  }
  return out;
}

Bytes from_length_prefixed(View data) {
  Bytes out;
  out.reserve(data.size() + 16);
  const std::size_t total = data.size();
  std::size_t offset = 4;
  // `offset` sits just behind a length prefix, so one to three leftover bytes end the loop and are
  // dropped.
  while (total >= offset) {
    const std::size_t len = (std::size_t{data[offset - 4]} << 24) |
                            (std::size_t{data[offset - 3]} << 16) |
                            (std::size_t{data[offset - 2]} << 8) | std::size_t{data[offset - 1]};
    // Comparing with the remainder avoids overflow in the sum: length 100 at offset 4 of 10 bytes
    // ends at 10.
    const std::size_t end = len > total - offset ? total : offset + len;
    append_nal(out, data.subspan(offset, end - offset));
    offset = end + 4;
  }
  return out;
}

Bytes normalize_start_codes(View buffer) {
  Bytes out;
  out.reserve(buffer.size() + 64);
  for (const View nal : nal_units(buffer)) append_nal(out, nal);
  return out;
}

bool ParamSets::observe(View access_unit) {
  // Compared after the whole unit, so a set that changes and changes back within it reports
  // nothing.
  const ParamSets before = *this;
  for (const View nal : nal_units(access_unit)) {
    if (nal.empty()) continue;
    switch (nal_type(nal)) {
      case 32:
        vps = Bytes(nal.begin(), nal.end());
        break;
      case 33:
        sps = Bytes(nal.begin(), nal.end());
        break;
      case 34:
        pps = Bytes(nal.begin(), nal.end());
        break;
      default:
        break;
    }
  }
  return vps != before.vps || sps != before.sps || pps != before.pps;
}

Bytes ParamSets::prepend_if_missing(View access_unit) const {
  bool irap = false, has_vps = false, has_sps = false, has_pps = false;
  for (const View nal : nal_units(access_unit)) {
    const std::uint8_t t = nal_type(nal);
    irap = irap || is_irap(t);
    has_vps = has_vps || t == 32;
    has_sps = has_sps || t == 33;
    has_pps = has_pps || t == 34;
  }
  if (!irap || (has_vps && has_sps && has_pps) || !vps || !sps || !pps) {
    return Bytes(access_unit.begin(), access_unit.end());
  }
  Bytes out;
  out.reserve(access_unit.size() + 256);
  append_nal(out, *vps);
  append_nal(out, *sps);
  append_nal(out, *pps);
  // Copied whole, since it brings its own start codes; sets it already carries follow the stored
  // ones.
  append(out, access_unit);
  return out;
}

}  // namespace quellora_codec::annexb
