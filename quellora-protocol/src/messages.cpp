#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

namespace quellora_protocol {

std::string write_request(const Request& request) { return write_compact(request); }
std::expected<Request, std::string> read_request(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}
std::string_view kind_name(const Request& r) { return detail::spec_v<Request>.wire[r.index()]; }
std::string write_event(const Event& event) { return write_compact(event); }
std::expected<Event, std::string> read_event(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}
std::string_view kind_name(const Event& e) { return detail::spec_v<Event>.wire[e.index()]; }

}  // namespace quellora_protocol
