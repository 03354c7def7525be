#include "sources/links.hpp"

#include "pairing/pairing.hpp"

namespace quellora::sources {

std::string to_hex(std::span<const std::uint8_t> bytes) { return quellora_pair::hex(bytes); }

std::optional<Bytes> from_hex(std::string_view text) { return pair::decode(text); }

}  // namespace quellora::sources
