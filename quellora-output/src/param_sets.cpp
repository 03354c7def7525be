#include "quellora_output/param_sets.hpp"

namespace quellora_output::video {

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

}  // namespace quellora_output::video
