#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "quellora_protocol/expected.hpp"

// DNS messages as multicast DNS uses them (RFC 1035 wire form, RFC 6762 bits).
// Names are dotted texts without the final dot; a "." or "\" inside a label is
// written "\." or "\\", so every label survives a round trip.
namespace quellora_discovery::dns {

enum Type : std::uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kNsec = 47,
  kAny = 255,
};

inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;
  std::uint16_t type = kAny;
  std::uint16_t klass = kClassIn;
  bool unicast = false;  // the QU bit: the asker would take a unicast answer

  bool operator==(const Question&) const = default;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;

  bool operator==(const Srv&) const = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Txt = std::vector<std::string>;   // the character-strings in order
using Ptr = std::string;                // target name
using Raw = std::vector<std::uint8_t>;  // any other type, as it came

struct Record {
  std::string name;
  std::uint16_t type = kA;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::variant<Raw, Ipv4, Ptr, Srv, Txt> data;

  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

inline constexpr std::uint16_t kResponseFlags = 0x8400;

// Names compare without regard to ASCII case, as DNS wants.
bool same_name(std::string_view a, std::string_view b);
std::string lower_name(std::string_view name);

// Splits a dotted name into its labels (escapes undone) and joins them back.
std::vector<std::string> labels(std::string_view name);
std::string join(const std::vector<std::string>& labels);
// One label written as part of a dotted name (escapes "." and "\").
std::string escape_label(std::string_view label);

// Same record for known-answer and goodbye purposes: name, type, class, data.
bool same_data(const Record& a, const Record& b);

// The wire form, names compressed. Fails when a label is empty or longer than
// 63 bytes, a name longer than 255, a TXT string longer than 255, or a count
// or data length does not fit 16 bits.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& message);

// Reads any datagram without reading out of bounds: every length is checked,
// compression pointers must point backward (so no loop), labels of more than
// 63 bytes, names of more than 255, and data that overruns its record or the
// datagram are refused. Bytes after the last record are ignored.
std::expected<Message, std::string> parse(std::span<const std::uint8_t> datagram);

}  // namespace quellora_discovery::dns
