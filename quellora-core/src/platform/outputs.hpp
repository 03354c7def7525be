#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quellora_protocol/records.hpp"

// Where this node can show pictures and play sound.
namespace quellora::outputs {

// Builds the inventory from the output device list (name, is default) and
// the virtual device names of the driver.
quellora_protocol::Outputs build(const std::vector<std::pair<std::string, bool>>& devices,
                                 const std::vector<std::string>& virtual_names,
                                 bool driver_installed);

// The inventory of this machine, queried afresh.
quellora_protocol::Outputs list();

}  // namespace quellora::outputs
