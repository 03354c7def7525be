#pragma once

#include <cstdint>
#include <string>

namespace quellora::serve {

// Runs the node; returns only with the error text that ends it.
std::string serve(std::uint32_t audio_buffer_ms);

}  // namespace quellora::serve
