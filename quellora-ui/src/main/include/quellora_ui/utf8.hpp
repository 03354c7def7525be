#pragma once

#include <string>
#include <string_view>

namespace quellora_ui::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
std::string repair(std::string_view s);

}  // namespace quellora_ui::utf8
