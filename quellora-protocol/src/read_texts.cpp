#include "quellora_protocol/record.hpp"

namespace quellora_protocol::detail {

void fail(std::string text, std::size_t at) { throw ReadError{std::move(text), at}; }
std::string missing_field(std::string_view) { return {}; }
std::string duplicate_field(std::string_view) { return {}; }
std::string invalid_type(const json::Value&, std::string_view) { return {}; }
std::string invalid_length(std::size_t, std::string_view) { return {}; }
std::string in_sequence(std::size_t) { return {}; }
std::string array_text(std::string_view, std::string_view, std::size_t) { return {}; }
void read_bool(const json::Value&, bool&) {}
void read_string(const json::Value&, std::string&) {}
std::uint64_t read_unsigned(const json::Value&, std::uint64_t, std::string_view) { return 0; }
std::int64_t read_signed(const json::Value&, std::int64_t, std::int64_t, std::string_view) {
  return 0;
}
float read_f32(const json::Value&) { return 0; }
double read_f64(const json::Value&) { return 0; }
std::size_t read_enum(const json::Value&, std::span<const std::string_view>) { return 0; }
std::size_t read_tag(const json::Value&, std::span<const std::string_view>, Route) { return 0; }
void write_tree(json::Writer&, const json::Value&) {}

}  // namespace quellora_protocol::detail
