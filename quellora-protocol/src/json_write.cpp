#include "quellora_protocol/json.hpp"

namespace quellora_protocol::json {

Writer::Writer(bool indented) : indented_(indented) { out_.reserve(128); }
void Writer::begin_object() {}
void Writer::key(std::string_view) {}
void Writer::end_object() {}
void Writer::begin_array() {}
void Writer::end_array() {}
void Writer::null() {}
void Writer::boolean(bool) {}
void Writer::integer(std::uint64_t) {}
void Writer::integer(std::int64_t) {}
void Writer::number(double) {}
void Writer::number(float) {}
void Writer::string(std::string_view) {}
void Writer::before_value() {}
void Writer::open(char) {}
void Writer::close(char) {}

std::string write(const Value&, bool) { return {}; }
void append_string(std::string&, std::string_view) {}
void append_number(std::string&, double) {}
void append_number(std::string&, float) {}
std::string describe(const Value&) { return {}; }

}  // namespace quellora_protocol::json
