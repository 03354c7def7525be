// Feeds one input to the request, event and sources.json readers. Whatever a
// reader accepts must write out and read back to an equal value, compact and
// indented; the value tree must write back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/json.hpp"
#include "quellora_protocol/records.hpp"
#include "quellora_protocol/request.hpp"

namespace {

using namespace quellora_protocol;

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  const std::expected<T, std::string> first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  const std::expected<T, std::string> second = read(written);
  if (!second || !(*second == *first)) std::abort();
  const std::expected<T, std::string> indented = read(write_indented(*first));
  if (!indented || !(*indented == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Request>(text, read_request, write_request);
  round_trip<Event>(text, read_event, write_event);
  round_trip<std::vector<SourceConfig>>(text, read_sources_file, write_sources_file);
  if (auto tree = json::parse(text)) {
    const std::string once = json::write(*tree);
    auto again = json::parse(once);
    if (!again || json::write(*again) != once) std::abort();
  }
  return 0;
}
