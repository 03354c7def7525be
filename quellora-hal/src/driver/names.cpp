// The slot allocator behind 'qudv' and the keeping of the name list.

#include "driver/names.hpp"

#include "driver/state.hpp"
#include "ffi/cf_text.hpp"
#include "quellora_hal/device_names.hpp"

namespace quellora_hal::driver {
namespace {

// Serialises whole changes, from placing the names to storing and announcing them, so
// the list kept in storage is always the one applied last. Host callbacks run under
// it (never under NAMES_LOCK).
constinit std::mutex CHANGE_LOCK;

const ffi::PropertyAddress LIST_CHANGED[] = {
    {ffi::selector::device_list, ffi::scope::global, ffi::ELEMENT_MAIN},
    {ffi::selector::owned_objects, ffi::scope::global, ffi::ELEMENT_MAIN},
    {ffi::selector::device_names, ffi::scope::global, ffi::ELEMENT_MAIN}};

void announce(ffi::HostRef host) {
  if (host->PropertiesChanged != nullptr) {
    host->PropertiesChanged(host, PLUGIN_ID, std::size(LIST_CHANGED), LIST_CHANGED);
  }
}

// Keeps the active names (slot order) under "devices" and announces the new list.
void store(ffi::HostRef host) {
  std::vector<std::string> current;
  {
    std::lock_guard names_lock(NAMES_LOCK);
    current = names();
  }
  CFArrayRef list = ffi::create_array(current);
  CFStringRef key = ffi::create_string("devices");
  if (host->WriteToStorage != nullptr) host->WriteToStorage(host, key, list);
  announce(host);
  CFRelease(key);
  CFRelease(list);
}

// A slot about to carry a new device: nothing of the last device's IO stays with it.
void give_name(std::uint32_t s, const std::string& name) {
  Slot& target = slot(s);
  {
    std::lock_guard name_lock(target.name_lock);
    target.name = name;
  }
  target.io_count.store(0, std::memory_order_relaxed);
  target.period_count.store(0, std::memory_order_relaxed);
  target.anchor_host_time.store(0, std::memory_order_relaxed);
  ring::Ring* ring = target.ring.load(std::memory_order_acquire);
  if (ring == nullptr) {
    ring = new ring::Ring();
    target.ring.store(ring, std::memory_order_release);
  }
  ring->clear();
  target.active.store(true, std::memory_order_release);
}

}  // namespace

void set_names(const std::vector<std::string>& wanted, bool notify) {
  std::lock_guard change_lock(CHANGE_LOCK);
  const ffi::HostRef host = notify ? HOST_INTERFACE.load(std::memory_order_acquire) : nullptr;
  std::vector<device_names::Slot> before(SLOT_COUNT);
  std::vector<device_names::Slot> after;
  bool reused = false;
  {
    std::lock_guard names_lock(NAMES_LOCK);
    for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
      before[s] = {slot(s).read_name(), slot(s).active.load(std::memory_order_acquire)};
    }
    after = device_names::place(before, wanted);
    // Releases first, so a slot handed to another name is never live under the new name
    // before its ring is emptied.
    for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
      if (before[s].active && after[s] != before[s]) {
        slot(s).active.store(false, std::memory_order_release);
        reused = reused || after[s].active;
      }
    }
  }
  // A slot released here and named again has the same object ids: hosts first learn
  // that the old device is gone, so they never take the new one for it.
  if (reused && host != nullptr) announce(host);
  {
    std::lock_guard names_lock(NAMES_LOCK);
    for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
      if (after[s].active && after[s] != before[s]) give_name(s, after[s].name);
    }
  }
  if (host != nullptr) store(host);
}

std::vector<std::string> names() {
  std::vector<std::string> list;
  for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
    if (slot(s).active.load(std::memory_order_acquire)) list.push_back(slot(s).read_name());
  }
  return list;
}

}  // namespace quellora_hal::driver
