#pragma once

#include <string>
#include <string_view>

namespace quellora_capture {

// The text as valid UTF-8: every byte that does not start a well-formed
// sequence becomes U+FFFD.
std::string valid_utf8(std::string_view in);

// Latin-1 bytes (the ICCCM STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view in);

}  // namespace quellora_capture
