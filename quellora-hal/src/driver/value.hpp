#pragma once
// One property answer. Its kind fixes the byte size the sound server is told and how
// the answer is written: numbers and records by value, lists element by element,
// texts as new string objects (and lists of texts as a new array) the caller owns.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ffi.hpp"

namespace quellora_hal::driver {

using Value = std::variant<std::uint32_t,                        // 4 bytes
                           double,                               // 8 bytes
                           std::vector<std::uint32_t>,           // 4 per element
                           std::string,                          // 8: a string object
                           std::vector<std::string>,             // 8: an array object
                           ffi::Asbd,                            // 40 bytes
                           std::vector<ffi::RangedDescription>,  // 56 per element
                           std::vector<ffi::ValueRange>,         // 16 per element
                           std::vector<ffi::CustomPropertyInfo>  // 12 per element
                           >;

}  // namespace quellora_hal::driver
