#pragma once
// The plug-in's process-wide state: the 32 device slots, the host interface and the
// name-list lock. All of it is constant-initialised and never torn down, so an IO
// thread still running while the library unloads finds nothing freed.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ffi.hpp"
#include "ring.hpp"

namespace quellora_hal::driver {

inline constexpr std::uint32_t SLOT_COUNT = 32;
inline constexpr ffi::ObjectId PLUGIN_ID = 1;

// One possible device. `ring` is created when the slot is first named and never freed;
// the name stays stored after the slot is released.
struct Slot {
  std::atomic<ring::Ring*> ring{nullptr};
  mutable std::mutex name_lock;
  std::string name;  // guarded by name_lock
  std::atomic<std::uint64_t> anchor_host_time{0};
  std::atomic<std::uint64_t> period_count{0};
  std::atomic<std::uint32_t> io_count{0};
  std::atomic<bool> active{false};

  std::string read_name() const {
    std::lock_guard lock(name_lock);
    return name;
  }
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<ring::Ring*>::is_always_lock_free);

// Storage that is constructed at load time and never destroyed.
template <class T>
union Forever {
  constexpr Forever() : value{} {}
  ~Forever() {}
  T value;
};

extern ffi::DriverInterface INTERFACE;
extern ffi::DriverInterface* DRIVER;
extern std::atomic<std::uint32_t> REFS;
extern std::atomic<ffi::HostRef> HOST_INTERFACE;
extern std::mutex NAMES_LOCK;
extern Forever<std::array<Slot, SLOT_COUNT>> SLOTS;

inline Slot& slot(std::uint32_t index) { return SLOTS.value[index]; }
inline bool is_driver(const void* driver) { return driver == &DRIVER; }

// OBJECT_IDS: the plug-in is 1; slot s owns its device 2 + 3s, input stream 3 + 3s and
// output stream 4 + 3s (97 at most). An id exists only while its slot is active.
constexpr ffi::ObjectId device_id(std::uint32_t slot) { return 2 + 3 * slot; }
constexpr ffi::ObjectId input_stream_id(std::uint32_t slot) { return 3 + 3 * slot; }
constexpr ffi::ObjectId output_stream_id(std::uint32_t slot) { return 4 + 3 * slot; }

enum class Kind { plugin, device, stream };

struct ObjectRef {
  Kind kind;
  bool input;  // for a stream: the input stream
  std::uint32_t slot;
};

// The object an id names, when it exists: the plug-in, or an object of an active slot.
std::optional<ObjectRef> decode(ffi::ObjectId id);

// Host ticks per frame, computed once from the host's timebase.
double ticks_per_frame();

}  // namespace quellora_hal::driver
