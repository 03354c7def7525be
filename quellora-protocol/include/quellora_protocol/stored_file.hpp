#pragma once

// The node's stored files, written whole and read once at start-up.
//
// A write never leaves a half-written file: the text goes to a temporary file
// beside the target, created exclusively with the caller's mode, synced and
// renamed over the target, and the folder is synced so the rename survives a
// crash. A file that exists but cannot be read is moved aside to NAME.bad
// (one line on standard error) before anything can overwrite it; a missing
// file is no error.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quellora_protocol/expected.hpp"

namespace quellora_protocol::stored_file {

// Files that hold a secret (keys, tokens, passwords) are readable by their
// owner only.
inline constexpr mode_t secret_mode = 0600;
inline constexpr mode_t plain_mode = 0644;

struct WriteError {
  enum class Stage : std::uint8_t { folder, file };
  Stage stage = Stage::file;
  std::filesystem::path where;  // the folder that could not be made, or the file
  std::string system;           // the system's error text

  // The system's text alone for the folder, "simpan {file}: {system}" for the file.
  std::string text() const;
};

// Writes `text` as the whole file `path`: makes the folder with its parents,
// creates a temporary file beside `path` exclusively (an existing name is never
// reused) with permissions exactly `mode` (set before any byte is written;
// failing to set them fails the write), writes all, syncs, renames it over
// `path` and syncs the folder. On failure the temporary file is removed and
// `path` keeps its old content, except when only the folder sync failed.
std::expected<void, WriteError> write(const std::filesystem::path& path, std::string_view text,
                                      mode_t mode);

// The whole file, or the errno of the failure. No file is moved: for files that
// are not ours (/etc/machine-info).
std::expected<std::string, int> read_bytes(const std::filesystem::path& path);

// A file that did not read, as its standard-error line sees it.
struct Unreadable {
  std::filesystem::path path;
  std::filesystem::path bad;  // path + ".bad"
  std::string why;            // the system's or the reader's text
  std::string move_error;     // empty when the file was moved
};

// Makes the one standard-error line (without line end) for a file set aside.
using AsideLine = std::function<std::string(const Unreadable&)>;

// "{tag} {path} tidak terbaca ({why}); dipindah ke {bad}", or
// "... tidak bisa dipindah: {move_error}" when the move failed.
AsideLine tagged(std::string tag);

// Renames `path` to NAME.bad (replacing an older one) and writes `line`'s text
// on standard error.
void set_aside(const std::filesystem::path& path, std::string why, const AsideLine& line);

// The whole file. Nothing, silently, when it does not exist (no such file, or
// a folder of its path is a file). Any other failure (permission, I/O, a folder
// in its place) sets the file aside and gives nothing.
std::optional<std::string> read(const std::filesystem::path& path, const AsideLine& line);

// `read`, then `parse` of the bytes (a `std::expected<T, std::string>`); a file
// that `parse` refuses is set aside too, with the reader's text. The bytes are
// wiped once parsed, as a file may hold keys.
template <class Parse>
auto load(const std::filesystem::path& path, Parse&& parse, const AsideLine& line)
    -> std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type>;

namespace detail {

// Wipes a text that may hold a secret.
void wipe(std::string& text);

// `write` with the temporary names taken from `temp_name` in turn (tests give
// names that are taken).
std::expected<void, WriteError> write(
    const std::filesystem::path& path, std::string_view text, mode_t mode,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& temp_name);

}  // namespace detail

template <class Parse>
auto load(const std::filesystem::path& path, Parse&& parse, const AsideLine& line)
    -> std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
  auto bytes = read(path, line);
  if (!bytes) return std::nullopt;
  auto value = std::forward<Parse>(parse)(std::string_view(*bytes));
  detail::wipe(*bytes);
  if (!value) {
    set_aside(path, std::move(value.error()), line);
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace quellora_protocol::stored_file
