// The readers and writers of control messages. Reading runs in three stages:
// the kind from the tag while parsing (errors with the position suffix), the
// kind's fields from the held members (errors without it), then the check
// that only whitespace follows (with it again).

#include <span>
#include <string>
#include <string_view>

#include "parser.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

namespace quellora_protocol {

namespace {

template <class V>
std::expected<V, std::string> read_message(std::string_view text) {
  const auto& table = detail::spec_v<V>;
  const std::string expecting = "internally tagged enum " + std::string(table.name);
  json::internal::TopTag tag{table.tag, table.wire, expecting};
  json::Value tree;
  std::size_t after = 0;
  try {
    tree = json::internal::parse_prefix(text, &tag, after);
  } catch (json::internal::SyntaxError& e) {
    return std::unexpected(e.text + json::position_suffix(text, e.at));
  }

  detail::Content content;
  content.end = tree.end;
  if (tree.is_array()) {
    content.is_array = true;
    content.elements = std::span<const json::Value>(tree.array).subspan(1);
  } else {
    content.members = tree.object;
    content.skip = table.tag;
  }
  V out;
  try {
    detail::read_kind(tag.kind, content, out);
  } catch (detail::ReadError& e) {
    return std::unexpected(std::move(e.text));
  }

  after = json::internal::skip_whitespace(text, after);
  if (after < text.size()) {
    return std::unexpected("trailing characters" + json::position_suffix(text, after));
  }
  return out;
}

}  // namespace

std::string write_request(const Request& request) { return write_compact(request); }

std::expected<Request, std::string> read_request(std::string_view text) {
  return read_message<Request>(text);
}

std::string_view kind_name(const Request& request) {
  return detail::spec_v<Request>.wire[request.index()];
}

std::string write_event(const Event& event) { return write_compact(event); }

std::expected<Event, std::string> read_event(std::string_view text) {
  return read_message<Event>(text);
}

std::string_view kind_name(const Event& event) { return detail::spec_v<Event>.wire[event.index()]; }

}  // namespace quellora_protocol
