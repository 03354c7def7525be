#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quellora_protocol::read_request(text);
  return 0;
}
