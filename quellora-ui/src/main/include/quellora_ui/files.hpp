#pragma once

// The settings file on disk: written whole, read with a cap, and only from a
// regular file, so that a device or pipe chosen by mistake cannot hang the
// shell.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quellora_protocol/expected.hpp"

namespace quellora_ui::files {

inline constexpr std::size_t import_limit = 1'048'576;

// The file's text. Errors: "baca {path}: {error}" (also for a file that is not
// a regular one or not UTF-8), the system's text when its size cannot be
// queried, "berkas terlalu besar untuk ekspor Quellora" above `limit` bytes.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path,
                                                  std::size_t limit = import_limit);

// Replaces the file (through a symbolic link: its target) with `contents`: a
// temporary file in the same folder, flushed to disk, renamed into place. A new
// file gets the usual mode, a replaced one keeps its mode. Refuses to replace
// anything but a regular file. Error: the system's text.
std::expected<void, std::string> write_whole(const std::filesystem::path& path,
                                             std::string_view contents);

}  // namespace quellora_ui::files
