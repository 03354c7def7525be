#include "quellora_protocol/records.hpp"

namespace quellora_protocol {

std::string_view codec_text(Codec) { return {}; }
std::string codec_list_text(const std::vector<Codec>&) { return {}; }
VideoOutputKind window_output_kind() { return {}; }
std::string write_sources_file(const std::vector<SourceConfig>& sources) {
  return write_indented(sources);
}
std::expected<std::vector<SourceConfig>, std::string> read_sources_file(std::string_view bytes) {
  return read_file<std::vector<SourceConfig>>(bytes);
}
double finite_or_zero(double v) { return v; }
float finite_or_zero(float v) { return v; }

}  // namespace quellora_protocol
