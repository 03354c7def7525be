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
// Fragment i is written straight to `data` at i * `stride` (the sender's chunk
// size), so the finished frame is that buffer with no second copy. A frame too
// large to hold up front, or a fragment larger than the stride (no sender of
// this system makes one), keeps each payload apart in `apart` instead.
struct Partial {
  static constexpr uint32_t kMissing = UINT32_MAX;
  std::vector<uint32_t> sizes;  // one per slot: payload bytes, or kMissing
  size_t stride = 0;            // 0: the payloads are kept apart
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> apart;
  DatagramHeader first;
  uint16_t received = 0;

  size_t slots() const { return sizes.size(); }
};

inline constexpr size_t kMaxPartials = 64;
// Largest frame whose buffer is made whole at its first datagram; it bounds
// what a datagram announcing a huge count can make the receiver hold.
inline constexpr size_t kWholeFrameLimit = 2 * 1024 * 1024;
// All pending frames together hold at most this much in whole-frame buffers; a
// frame past it keeps its payloads apart, so memory follows the bytes that
// really arrived (a few frames in flight never come near it).
inline constexpr size_t kWholeFramesBudget = 4 * kWholeFrameLimit;

class Reassembler {
 public:
  // Takes one checked datagram; returns the frame it completes, if any.
  std::optional<ReceivedFrame> push(const DatagramHeader& header, std::span<const uint8_t> payload);

  const Stats& stats() const { return stats_; }
  size_t pending() const { return partials_.size(); }
  // Bytes the pending frames hold for their payloads.
  size_t held() const;
  bool pending_frame(uint32_t frame) const { return partials_.contains(frame); }

 private:
  // Delivers a finished frame: older pending frames are given up.
  ReceivedFrame complete(const DatagramHeader& first, std::vector<uint8_t> data);

  std::optional<uint32_t> last_done_;
  std::optional<uint32_t> next_seq_;
  std::optional<uint32_t> newest_frame_;
  std::map<uint32_t, Partial> partials_;
  Stats stats_;
};

// Difference of two 32-bit sequence numbers in wrapping order (> 0: a is newer).
inline int32_t wrapping_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace quellora_transport::reassemble
