#pragma once
// The device-name list: the slot allocator behind the custom property 'qudv'.

#include <string>
#include <vector>

#include "ffi/cf_text.hpp"

namespace quellora_hal::driver {

// The texts of a name-list object: every string element of an array, in order.
using ffi::strings;

// Cleans the list and gives every name a device slot (see device_names::place); with
// `notify`, keeps the new list in the host's storage and announces the change.
void set_names(const std::vector<std::string>& wanted, bool notify);

// The names of the active slots in slot order.
std::vector<std::string> names();

}  // namespace quellora_hal::driver
