#pragma once

namespace quellora {

// The version every node reports: start line, `info`, discovery.
inline constexpr const char* version = "0.0.0";

}  // namespace quellora
