#include "quellora_protocol/json.hpp"

namespace quellora_protocol::json {

const Value* Value::find(std::string_view key) const {
  for (const auto& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

double Value::number() const {
  switch (kind) {
    case Kind::unsigned_int:
      return static_cast<double>(unsigned_int);
    case Kind::signed_int:
      return static_cast<double>(signed_int);
    case Kind::real:
      return real;
    default:
      return 0.0;
  }
}

std::expected<Value, std::string> parse(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

std::string position_suffix(std::string_view, std::size_t) { return {}; }

}  // namespace quellora_protocol::json
