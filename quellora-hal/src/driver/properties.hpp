#pragma once
// The property table of the plug-in, its devices and their streams.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "driver/clock.hpp"
#include "driver/state.hpp"
#include "driver/value.hpp"

namespace quellora_hal::driver {

// Every stream's one format: 48 kHz interleaved stereo 32-bit float.
inline constexpr ffi::Asbd FORMAT = {SAMPLE_RATE,
                                     ffi::FORMAT_LINEAR_PCM,
                                     ffi::FORMAT_FLAG_IS_FLOAT | ffi::FORMAT_FLAG_IS_PACKED,
                                     8,
                                     1,
                                     8,
                                     2,
                                     32,
                                     0};

// The answer for a selector of an object, or 'who?' when the object has no such
// property. The scope matters only for a device's streams and owned objects; the
// qualifier only for the plug-in's UID translation.
std::expected<Value, ffi::OSStatus> get(ObjectRef object, std::uint32_t selector,
                                        std::uint32_t scope,
                                        const std::optional<std::string>& qualifier);

// The qualifier text: read only for the plug-in's UID translation, and present only for
// a non-null string object given in at least eight bytes.
std::optional<std::string> qualifier(ObjectRef object, std::uint32_t selector, std::uint32_t size,
                                     const void* data);

}  // namespace quellora_hal::driver
