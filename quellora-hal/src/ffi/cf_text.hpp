#pragma once
// Texts in and out of the platform's string and array objects, as UTF-8.

#include <string>
#include <string_view>
#include <vector>

#include "ffi/cf.hpp"

namespace quellora_hal::ffi {

// A new string object the caller owns; null when `text` is not valid UTF-8.
CFStringRef create_string(std::string_view text);
// The UTF-8 text of a string object; empty when it cannot be converted.
std::string text(CFStringRef string);
// A new array object of new string objects, in order; the caller owns the array.
CFArrayRef create_array(const std::vector<std::string>& texts);
// For an array, the text of every element that is a string, in order (other elements
// skipped); for any other object or null, an empty list.
std::vector<std::string> strings(CFTypeRef object);

}  // namespace quellora_hal::ffi
