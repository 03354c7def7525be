#include "quellora_transport/reassemble.hpp"

namespace quellora_transport::reassemble {

std::optional<ReceivedFrame> Reassembler::push(const DatagramHeader& h,
                                               std::span<const uint8_t> payload) {
  stats_.packets += 1;
  stats_.bytes += payload.size();

  if (next_seq_) {
    int32_t d = wrapping_diff(h.packet, *next_seq_);
    if (d > 0) {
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
  if (it == partials_.end()) {
    if (h.index >= h.count) return std::nullopt;  // the receiver checks this already
    Partial p;
    p.slots.resize(h.count);
    p.first = h;
    it = partials_.emplace(h.frame, std::move(p)).first;
  } else if (h.index >= it->second.slots.size()) {
    return std::nullopt;
  }

  Partial& partial = it->second;
  auto& slot = partial.slots[h.index];
  if (!slot) {
    slot.emplace(payload.begin(), payload.end());
    partial.received += 1;
  }

  if (partial.received < partial.slots.size()) {
    while (partials_.size() > kMaxPartials) {
      partials_.erase(partials_.begin());  // numerically smallest frame number
      stats_.dropped += 1;
    }
    return std::nullopt;
  }

  Partial done = std::move(partial);
  partials_.erase(it);
  const uint32_t frame = h.frame;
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
  size_t total = 0;
  for (const auto& s : done.slots) total += s->size();
  out.data.reserve(total);
  for (const auto& s : done.slots) out.data.insert(out.data.end(), s->begin(), s->end());
  out.timestamp = done.first.timestamp;
  out.frame = done.first.frame;
  out.stream = done.first.stream;
  out.kind = done.first.kind;
  out.flags = done.first.flags;
  out.keyframe = (done.first.flags & kFlagKeyframe) != 0;
  return out;
}

}  // namespace quellora_transport::reassemble
