/*
 * Wraps the standard monotonic clock as a single shared `Clock`, and holds small conversions:
 * elapsed time to whole seconds, and bytes to and from hex text.
 */
#include "sources_clock.hpp"

#include <thread>

#include "sources_links.hpp"

namespace quellora::sources {

namespace {
class Steady final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<Steady>();
  return clock;
}

// Drops the fraction, so 1999 ms counts as 1. A `to` at or before `from` gives 0, which keeps the
// result from going negative.
long long whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Reads two digits a byte in either letter case: "fF" gives 15 * 16 + 15 = 255. Text of odd
// length, above 512 characters (256 bytes) or with another character is refused whole; empty text
// gives empty bytes, not nullopt.
std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() > 512 || text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace quellora::sources
