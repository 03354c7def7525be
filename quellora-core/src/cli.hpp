#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output.hpp"
#include "quellora_protocol/records.hpp"

// The command line of `quellora`.
namespace quellora {

using Args = std::vector<std::string>;

// The validated options of `encode-test` and `send`.
struct EncodeArgs {
  enum class Audio { none, app, output_device, input_device };
  Audio audio = Audio::none;
  std::string audio_text;
  Output output;
  std::string window;
  std::uint64_t seconds = 15;
  std::uint32_t bitrate_mbps = 80;
  std::uint32_t fps = 60;
  quellora_protocol::Codec codec = quellora_protocol::Codec::hevc;
};

// The usage text (32 lines, no line end after the last).
std::string_view usage();

// The value after the first argument equal to `name`; nothing when absent or last.
std::optional<std::string> flag(const Args& args, std::string_view name);
bool has_flag(const Args& args, std::string_view name);

// A positive decimal option ("+" allowed once); `fallback` when absent.
std::expected<std::uint32_t, std::string> number(const Args& args, std::string_view name,
                                                 std::uint32_t fallback);
std::expected<std::uint64_t, std::string> number64(const Args& args, std::string_view name,
                                                   std::uint64_t fallback);

std::expected<EncodeArgs, std::string> parse_encode(const Args& args, Output output);

// Runs one command; `args` are the arguments after the program name. Returns
// the exit code: 0 success, 1 failure ("gagal: {text}"), 2 usage.
int main(const Args& args);

}  // namespace quellora
