#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quellora_transport/header.hpp"

// Per-stream reassembly of fragments into frames, with loss and reorder counts.
namespace quellora_transport::reassemble {

// One stream's counters, in this order.
struct Stats {
  uint64_t packets = 0;    // datagrams accepted
  uint64_t lost = 0;       // packet numbers skipped, less those that arrived later
  uint64_t reordered = 0;  // late datagrams that filled a counted gap
  uint64_t frames = 0;     // frames delivered
  uint64_t dropped = 0;    // frames skipped entirely, given up or evicted
  uint64_t bytes = 0;      // payload bytes accepted (plaintext, without tag)
  bool operator==(const Stats&) const = default;
};

struct ReceivedFrame {
  std::vector<uint8_t> data;
  uint64_t timestamp = 0;
  uint32_t frame = 0;
  uint16_t stream = 0;
  uint8_t kind = 0;
  bool keyframe = false;
  uint8_t flags = 0;
};

// One incomplete frame: as many slots as the first datagram's count said.
struct Partial {
  std::vector<std::optional<std::vector<uint8_t>>> slots;
  DatagramHeader first;
  uint16_t received = 0;
};

inline constexpr size_t kMaxPartials = 64;

class Reassembler {
 public:
  // Takes one checked datagram; returns the frame it completes, if any.
  std::optional<ReceivedFrame> push(const DatagramHeader& header, std::span<const uint8_t> payload);

  const Stats& stats() const { return stats_; }
  size_t pending() const { return partials_.size(); }
  bool pending_frame(uint32_t frame) const { return partials_.contains(frame); }

 private:
  std::optional<uint32_t> last_done_;
  std::optional<uint32_t> next_seq_;
  std::optional<uint32_t> newest_frame_;
  std::map<uint32_t, Partial> partials_;
  Stats stats_;
};

// Difference of two 32-bit sequence numbers in wrapping order (> 0: a is newer).
inline int32_t wrapping_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace quellora_transport::reassemble
