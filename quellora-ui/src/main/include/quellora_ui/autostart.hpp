#pragma once

// Start at login through an XDG autostart entry: the desktop starts the shell
// with "--hidden" at the next login. Nothing is told to the session now.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quellora_protocol/expected.hpp"

namespace quellora_ui::autostart::imp {

// $XDG_CONFIG_HOME/autostart/quellora.desktop when XDG_CONFIG_HOME is an
// absolute path, else $HOME/.config/autostart/quellora.desktop; none without
// either.
std::optional<std::filesystem::path> path();
std::optional<std::filesystem::path> path_for(const char* xdg_config_home, const char* home);

// Whether the entry file exists (its contents are not read).
bool enabled();

// Writes the entry (whole: temporary file and rename) or removes it; removing
// a missing entry succeeds. Errors: "HOME tidak ada", the system's text (the
// executable path, the folder), "tulis {path}: {error}", "hapus {path}: {error}".
std::expected<void, std::string> set(bool on);

// The entry for an executable path given as UTF-8 text.
std::string entry_text(std::string_view exe);

// One argument of an Exec key, quoted and escaped so that the desktop passes
// exactly `arg` to the program.
std::string exec_argument(std::string_view arg);

}  // namespace quellora_ui::autostart::imp
