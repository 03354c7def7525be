// The slot allocator behind 'qudv' and the keeping of the name list.

#include "driver/names.hpp"

#include "driver/state.hpp"
#include "ffi/cf_text.hpp"
#include "quellora_hal/device_names.hpp"

namespace quellora_hal::driver {
namespace {

// Keeps the active names (slot order) under "devices" and announces the new device
// list; only once the host is known, and never under NAMES_LOCK.
void store() {
  const ffi::HostRef host = HOST_INTERFACE.load(std::memory_order_acquire);
  if (host == nullptr) return;
  CFArrayRef list = ffi::create_array(names());
  CFStringRef key = ffi::create_string("devices");
  if (host->WriteToStorage != nullptr) host->WriteToStorage(host, key, list);
  const ffi::PropertyAddress changed[] = {
      {ffi::selector::device_list, ffi::scope::global, ffi::ELEMENT_MAIN},
      {ffi::selector::owned_objects, ffi::scope::global, ffi::ELEMENT_MAIN},
      {ffi::selector::device_names, ffi::scope::global, ffi::ELEMENT_MAIN}};
  if (host->PropertiesChanged != nullptr) host->PropertiesChanged(host, PLUGIN_ID, 3, changed);
  CFRelease(key);
  CFRelease(list);
}

}  // namespace

void set_names(const std::vector<std::string>& wanted, bool notify) {
  {
    std::lock_guard names_lock(NAMES_LOCK);
    std::vector<device_names::Slot> before(SLOT_COUNT);
    for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
      before[s] = {slot(s).read_name(), slot(s).active.load(std::memory_order_acquire)};
    }
    const auto after = device_names::place(before, wanted);
    // Releases first, so a slot handed to another name is never live under the new name
    // before its ring is emptied.
    for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
      if (before[s].active && after[s] != before[s]) {
        slot(s).active.store(false, std::memory_order_release);
      }
    }
    for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
      if (!after[s].active || after[s] == before[s]) continue;
      Slot& target = slot(s);
      {
        std::lock_guard name_lock(target.name_lock);
        target.name = after[s].name;
      }
      ring::Ring* ring = target.ring.load(std::memory_order_acquire);
      if (ring == nullptr) {
        ring = new ring::Ring();
        target.ring.store(ring, std::memory_order_release);
      }
      ring->clear();
      target.active.store(true, std::memory_order_release);
    }
  }
  if (notify) store();
}

std::vector<std::string> names() {
  std::vector<std::string> list;
  for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
    if (slot(s).active.load(std::memory_order_acquire)) list.push_back(slot(s).read_name());
  }
  return list;
}

}  // namespace quellora_hal::driver
