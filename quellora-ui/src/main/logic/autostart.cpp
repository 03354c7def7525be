/*
 * Turns start at login on and off by writing or removing a desktop entry in the user's autostart
 * folder. The presence of that file is the whole state: enabled() asks the disk each time and does
 * not look inside the entry. set() finds the place through path(), builds the content with
 * entry_text() and hands it to files::write_whole. The program's path goes through two layers of
 * escaping on the way, quoting for Exec first and the entry's string escapes second.
 */
#include "quellora_ui/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "quellora_text/utf8.hpp"
#include "quellora_ui/core_start.hpp"
#include "quellora_ui/files.hpp"

namespace quellora_ui::autostart::imp {
namespace {

constexpr std::string_view file_name = "quellora.desktop";

// Characters after which the desktop's Exec parser needs the argument quoted.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// The escapes of a desktop entry's string values.
std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> path_for(const char* xdg_config_home, const char* home) {
  // A relative or empty XDG_CONFIG_HOME counts as unset: "relative" with home "/home/u" gives
  // /home/u/.config/autostart/quellora.desktop.
  if (xdg_config_home && xdg_config_home[0] == '/')
    return std::filesystem::path(xdg_config_home) / "autostart" / file_name;
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart" / file_name;
  return std::nullopt;
}

std::optional<std::filesystem::path> path() {
  return path_for(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

bool enabled() {
  const auto entry = path();
  // Passing an error_code keeps exists() from throwing; a check that fails reads as not enabled.
  std::error_code error;
  return entry && std::filesystem::exists(*entry, error);
}

std::string exec_argument(std::string_view arg) {
  std::string quoted;
  const bool quote = arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) quoted += '"';
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";  // a lone % starts a field code
      continue;
    }
    // These four stay special inside double quotes. For /a$b this step gives "/a\$b", and
    // escape_value then doubles the backslash to "/a\\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The string escapes are undone before the quoting is read, so they come last.
  return escape_value(quoted);
}

std::string entry_text(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quellora\n"
         "Exec=" +
         exec_argument(exe) +
         " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> set(bool on) {
  const auto entry = path();
  if (!entry) return std::unexpected(std::string("HOME tidak ada"));
  if (!on) {
    std::error_code error;
    std::filesystem::remove(*entry, error);
    // An entry that is already gone is what the caller wanted, so it counts as success.
    if (error && error != std::errc::no_such_file_or_directory)
      return std::unexpected("hapus " + entry->string() + ": " + error.message());
    return {};
  }
  const auto exe = core::self_exe();
  if (!exe) return std::unexpected(exe.error());
  const std::string text = entry_text(quellora_text::utf8::repair(exe->string()));
  std::error_code error;
  // Folders that already exist are no error here, so turning it on twice works.
  std::filesystem::create_directories(entry->parent_path(), error);
  if (error) return std::unexpected(error.message());
  if (auto written = files::write_whole(*entry, text); !written)
    return std::unexpected("tulis " + entry->string() + ": " + written.error());
  return {};
}

}  // namespace quellora_ui::autostart::imp
