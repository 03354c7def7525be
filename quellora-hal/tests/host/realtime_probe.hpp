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

}  // namespace quellora_hal::test
