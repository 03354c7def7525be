#pragma once

// The video codec of a stream.
namespace quellora_codec {

enum class Codec { hevc, h264 };

// "Hevc" or "H264", as error texts name them.
inline const char* codec_debug(Codec c) { return c == Codec::hevc ? "Hevc" : "H264"; }

}  // namespace quellora_codec

namespace quellora_codec::mac {
using quellora_codec::Codec;
}
