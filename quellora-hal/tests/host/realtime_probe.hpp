#pragma once
// Counts the heap allocations and mutex locks made on the calling thread while a probe
// is alive, wherever they come from (the test, libstdc++ or the loaded plug-in): the
// test executable interposes the allocator and pthread_mutex_lock.

#include <cstdint>

namespace quellora_hal::test {

struct RealtimeCounts {
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
};

class RealtimeProbe {
 public:
  RealtimeProbe();
  ~RealtimeProbe();
  RealtimeProbe(const RealtimeProbe&) = delete;
  RealtimeProbe& operator=(const RealtimeProbe&) = delete;

  RealtimeCounts counts() const;
};

// While alive, every mutex lock on the calling thread fails (as a broken or corrupted
// mutex would), so std::mutex::lock throws.
class FailingLocks {
 public:
  FailingLocks();
  ~FailingLocks();
  FailingLocks(const FailingLocks&) = delete;
  FailingLocks& operator=(const FailingLocks&) = delete;
};

}  // namespace quellora_hal::test
