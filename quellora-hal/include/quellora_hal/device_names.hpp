#pragma once
// The rules of the virtual device-name list, shared by the audio plug-in and the
// node's Linux layer: clean the wanted list, then give every name a device slot.

#include <cstddef>
#include <string>
#include <vector>

namespace quellora_hal::device_names {

inline constexpr std::size_t MAX_DEVICES = 32;

// One device slot. A never-named slot has an empty name; a released slot (inactive)
// keeps its last name, so new names can prefer the slots that were never named.
struct Slot {
  std::string name;
  bool active = false;
  bool operator==(const Slot&) const = default;
};

// Trims Unicode white space from both ends of every name, drops names that are then
// empty and names byte-equal to one already kept, and keeps the first MAX_DEVICES
// names, in input order.
std::vector<std::string> clean(const std::vector<std::string>& names);

// Applies the wanted list (cleaned first) to a slot table, which is padded with
// never-named slots or cut to MAX_DEVICES. A slot whose name left the list is
// released; a name already active keeps its slot; every other name, in list order,
// takes the first never-named slot, else the first inactive one. Returns the new table.
std::vector<Slot> place(std::vector<Slot> slots, const std::vector<std::string>& wanted);

// The names of the active slots, in slot order.
std::vector<std::string> active_names(const std::vector<Slot>& slots);

}  // namespace quellora_hal::device_names
