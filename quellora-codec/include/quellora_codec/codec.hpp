#pragma once

#include "quellora_protocol/records.hpp"

// The video codec of a stream, as the records name it.
namespace quellora_codec {

using Codec = quellora_protocol::Codec;

// "Hevc" or "H264", as error texts name them.
inline const char* codec_debug(Codec c) { return c == Codec::hevc ? "Hevc" : "H264"; }

}  // namespace quellora_codec

namespace quellora_codec::mac {
using quellora_codec::Codec;
}
