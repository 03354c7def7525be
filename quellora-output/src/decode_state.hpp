#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quellora_output::video {

// Whether a window's decoder has failed, as its two threads see it. The receive thread flushes
// and asks; the decode thread reports each unit it decoded. Every flush starts a new generation
// and each unit carries the generation it was queued in, so a unit from before a flush that fails
// afterwards cannot mark the fresh decoder as failed. A failure stays until the next flush; its
// text stays until a later unit decodes.
class DecodeState {
 public:
  // Receive thread: the generation a unit queued now belongs to.
  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Receive thread: the decoder is being flushed; earlier units no longer count.
  void flush() {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  // Decode thread: the outcome of a unit queued in `generation`.
  void decoded(std::uint64_t generation, const std::optional<std::string>& error) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    if (error) {
      failed_in_ = generation;
      error_ = error;
    } else if (failed_in_ != generation) {
      error_.reset();
    }
  }
  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_in_ == generation_;
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> failed_in_;
  std::optional<std::string> error_;
};

}  // namespace quellora_output::video
