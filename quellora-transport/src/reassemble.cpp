/*
 * Joins the fragments of a frame, in whatever order they come, and keeps loss statistics. push
 * counts the packet, refuses frames not newer than the last one delivered and stores the payload
 * in a Partial; when no slot is missing, finish closes up the bytes and complete discards the
 * partials now too old. A Partial's stride says where payloads lie: above zero at fixed places in
 * data, at zero in one vector each in apart.
 */
#include "quellora_transport/reassemble.hpp"

#include <cstring>

namespace quellora_transport::reassemble {
namespace {

// From here on each payload is a vector of its own.
void keep_apart(Partial& p) {
  p.apart.assign(p.slots(), {});
  for (size_t i = 0; i < p.slots() && p.stride > 0; ++i) {
    if (p.sizes[i] == Partial::kMissing) continue;
    const uint8_t* at = p.data.data() + i * p.stride;
    p.apart[i].assign(at, at + p.sizes[i]);
  }
  // Cleared only after the copies, which need the stride to find each slot.
  p.stride = 0;
  p.data = {};
}

std::vector<uint8_t> finish(Partial& p) {
  if (p.stride == 0) {
    size_t total = 0;
    for (const auto& a : p.apart) total += a.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& a : p.apart) out.insert(out.end(), a.begin(), a.end());
    return out;
  }
  // Only a fragment shorter than the stride before the last one leaves a gap;
  // close it by moving the later ones down (destinations never pass sources).
  size_t end = 0;
  // Each slot must be filled by now, or kMissing would be added as a length. With stride 1000 and
  // sizes 1000, 400, 300, the third moves from 2000 to 1400 and end becomes 1700.
  for (size_t i = 0; i < p.slots(); ++i) {
    const size_t at = i * p.stride;
    if (at != end) std::memmove(p.data.data() + end, p.data.data() + at, p.sizes[i]);
    end += p.sizes[i];
  }
  p.data.resize(end);
  return std::move(p.data);
}

}  // namespace

std::optional<ReceivedFrame> Reassembler::push(const DatagramHeader& h,
                                               std::span<const uint8_t> payload) {
  stats_.packets += 1;
  stats_.bytes += payload.size();

  if (next_seq_) {
    int32_t d = wrapping_diff(h.packet, *next_seq_);
    if (d > 0) {
      // Expecting 10 and getting 13 adds 3 to lost; if 11 then turns up late, one is taken back as
      // reordered.
      stats_.lost += static_cast<uint64_t>(d);
      next_seq_ = h.packet + 1;
    } else if (d == 0) {
      next_seq_ = h.packet + 1;
    } else if (stats_.lost > 0) {
      stats_.lost -= 1;
      stats_.reordered += 1;
    }
  } else {
    next_seq_ = h.packet + 1;
  }

  if (newest_frame_) {
    int32_t d = wrapping_diff(h.frame, *newest_frame_);
    if (d > 0) {
      stats_.dropped += static_cast<uint64_t>(d - 1);
      newest_frame_ = h.frame;
    }
  } else {
    newest_frame_ = h.frame;
  }

  if (last_done_ && wrapping_diff(h.frame, *last_done_) <= 0) return std::nullopt;

  auto it = partials_.find(h.frame);
  if (it == partials_.end() && h.count == 1 && h.index == 0) {
    // A frame of one datagram is complete at once: no partial is kept for it.
    return complete(h, std::vector<uint8_t>(payload.begin(), payload.end()));
  }
  if (it == partials_.end()) {
    if (h.index >= h.count) return std::nullopt;  // the receiver checks this already
    Partial p;
    p.sizes.assign(h.count, Partial::kMissing);
    const size_t stride = (h.flags & kFlagEncrypted) ? kKeyedChunk : kPlainChunk;
    size_t whole = 0;
    for (const auto& [_, q] : partials_) whole += q.data.size();
    const size_t need = size_t{h.count} * stride;
    // One header's count sets this reservation, so beyond the limits slots start as empty vectors
    // and grow only with payloads received.
    if (need <= kWholeFrameLimit && whole + need <= kWholeFramesBudget) {
      p.stride = stride;
      p.data.resize(size_t{h.count} * stride);
    } else {
      p.apart.resize(h.count);
    }
    // The first fragment to arrive, whatever its index, supplies the finished frame's timestamp,
    // kind and flags.
    p.first = h;
    it = partials_.emplace(h.frame, std::move(p)).first;
  } else if (h.index >= it->second.slots()) {
    return std::nullopt;
  }

  Partial& partial = it->second;
  // A duplicate changes nothing: the first copy stays and received does not grow.
  if (partial.sizes[h.index] == Partial::kMissing) {
    // A payload longer than the stride would overwrite the next slot.
    if (partial.stride > 0 && payload.size() > partial.stride) keep_apart(partial);
    if (partial.stride > 0) {
      if (!payload.empty()) {
        std::memcpy(partial.data.data() + h.index * partial.stride, payload.data(), payload.size());
      }
    } else {
      partial.apart[h.index].assign(payload.begin(), payload.end());
    }
    partial.sizes[h.index] = static_cast<uint32_t>(payload.size());
    partial.received += 1;
  }

  if (partial.received < partial.slots()) {
    // This may evict the very partial just filled, so neither it nor partial may be used
    // afterwards.
    while (partials_.size() > kMaxPartials) {
      partials_.erase(partials_.begin());  // numerically smallest frame number
      stats_.dropped += 1;
    }
    return std::nullopt;
  }

  // Taken out of the map first, since complete would erase this frame too and count it as dropped.
  Partial done = std::move(partial);
  partials_.erase(it);
  return complete(done.first, finish(done));
}

size_t Reassembler::held() const {
  size_t n = 0;
  for (const auto& [_, p] : partials_) {
    // Counts whole reserved slots, filled or not.
    n += p.data.size();
    for (const auto& a : p.apart) n += a.size();
  }
  return n;
}

ReceivedFrame Reassembler::complete(const DatagramHeader& first, std::vector<uint8_t> data) {
  const uint32_t frame = first.frame;
  for (auto p = partials_.begin(); p != partials_.end();) {
    if (wrapping_diff(p->first, frame) <= 0) {
      p = partials_.erase(p);
      stats_.dropped += 1;
    } else {
      ++p;
    }
  }
  last_done_ = frame;
  stats_.frames += 1;

  ReceivedFrame out;
  out.data = std::move(data);
  out.timestamp = first.timestamp;
  out.frame = first.frame;
  out.stream = first.stream;
  out.kind = first.kind;
  out.flags = first.flags;
  out.keyframe = (first.flags & kFlagKeyframe) != 0;
  return out;
}

}  // namespace quellora_transport::reassemble
