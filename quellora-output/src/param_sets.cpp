#include "quellora_output/param_sets.hpp"

#include <algorithm>

namespace quellora_output::video {

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t n = b.size();
  std::size_t start = n;  // payload start of the current unit; n = none yet
  std::size_t i = 0;
  while (i + 2 < n) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start < n) {
        std::size_t end = i;
        while (end > start && b[end - 1] == 0) --end;  // trailing zeros belong to the next code
        if (end > start) out.push_back(b.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) out.push_back(b.subspan(start));
  return out;
}

bool ParamSets::observe(std::span<const std::uint8_t> annexb) {
  bool changed = false;
  for (auto nal : nal_units(annexb)) {
    std::vector<std::uint8_t>* slot = nullptr;
    switch (hevc_type(nal)) {
      case hevc_vps:
        slot = &vps;
        break;
      case hevc_sps:
        slot = &sps;
        break;
      case hevc_pps:
        slot = &pps;
        break;
      default:
        continue;
    }
    if (!std::equal(slot->begin(), slot->end(), nal.begin(), nal.end())) {
      slot->assign(nal.begin(), nal.end());
      changed = true;
    }
  }
  return changed;
}

std::vector<std::uint8_t> picture_units(std::span<const std::uint8_t> annexb) {
  std::vector<std::uint8_t> out;
  out.reserve(annexb.size() + 16);
  for (auto nal : nal_units(annexb)) {
    int t = hevc_type(nal);
    if (t == hevc_vps || t == hevc_sps || t == hevc_pps || t == hevc_aud) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace quellora_output::video
