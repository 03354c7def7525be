// What the records offer beside their JSON forms: the codec's display text,
// the window output's label, the statistics guard and the saved source list.

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "quellora_protocol/records.hpp"
#include "quellora_text/text.hpp"

namespace quellora_protocol {

std::string_view codec_text(Codec codec) { return codec == Codec::hevc ? "Hevc" : "H264"; }

std::string codec_list_text(const std::vector<Codec>& codecs) {
  std::string out = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i > 0) out += ", ";
    out += codec_text(codecs[i]);
  }
  return out + "]";
}

VideoOutputKind window_output_kind() {
  return {"window",
          quellora_text::pick("Window (for Window Capture)", "Window (untuk Window Capture)"),
          true};
}

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

std::string write_sources_file(const std::vector<SourceConfig>& sources) {
  return write_indented(sources);
}

std::expected<std::vector<SourceConfig>, std::string> read_sources_file(std::string_view bytes) {
  return read_file<std::vector<SourceConfig>>(bytes);
}

}  // namespace quellora_protocol
