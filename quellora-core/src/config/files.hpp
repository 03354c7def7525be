#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and safe writes for the configuration directory.
namespace quellora::files {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);

// Writes `text` to a temporary file in the same folder created with `mode`
// (before any byte is written), fsyncs it and renames it over `path`, so a
// reader sees the old file or the new one, never a part. The error is the
// system's text.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view text, unsigned mode = 0644);

}  // namespace quellora::files
