#pragma once

#include <string_view>

// Files embedded in the program at build time (quellora-core/assets/ and the
// generated calibration clip), served unchanged by the HTTP side door.
namespace quellora::assets {

std::string_view phone_page();
std::string_view calibration_page();
std::string_view calibration_clip();

}  // namespace quellora::assets
