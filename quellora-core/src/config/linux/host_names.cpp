// The scutil host settings on Linux: gethostname and the pretty host name of
// systemd-hostnamed (hostnamectl, else /etc/machine-info).
#include <unistd.h>

#include <climits>

#include "config/identity.hpp"
#include "platform/process.hpp"
#include "quellora_protocol/stored_file.hpp"
#include "quellora_text/ascii.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora::serve {

namespace utf8 = quellora_text::utf8;
using quellora_text::trim;

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return utf8::repair(buf);
}

// Scans line by line until the first PRETTY_HOSTNAME entry, which alone decides the result: if its
// value is blank, later entries are not consulted. A small state machine in quote removes the
// quoting.
std::optional<std::string> pretty_hostname(std::string_view info) {
  while (!info.empty()) {
    auto eol = info.find('\n');
    std::string_view line = trim(info.substr(0, eol));
    info.remove_prefix(eol == std::string_view::npos ? info.size() : eol + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=".
    std::string_view raw = line.substr(16);
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Inside single quotes a backslash is an ordinary character, so this case must come before
      // the escape case.
      if (quote == '\'') {
        if (c == '\'')
          quote = 0;
        else
          value += c;
      } else if (c == '\\' && i + 1 < raw.size()) {
        // Takes the escaped character as it is: "Rack \"A\"" in double quotes becomes Rack "A". A
        // backslash at the very end has nothing to escape and is kept.
        value += raw[++i];
      } else if (quote == '"' && c == '"') {
        quote = 0;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else {
        value += c;
      }
    }
    std::string trimmed(trim(utf8::repair(value)));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> mac_setting(std::string_view key) {
  auto nonempty = [](std::string_view s) -> std::optional<std::string> {
    std::string t(trim(utf8::repair(s)));
    if (t.empty()) return std::nullopt;
    return t;
  };
  if (key == "LocalHostName") {
    std::string host = host_name();
    return nonempty(host.substr(0, host.find('.')));
  }
  if (key == "ComputerName") {
    auto tool = process::run({"hostnamectl", "--pretty"}, std::chrono::seconds(2));
    // A successful run with blank output falls through to the file, and then to the host name.
    if (tool.status == 0)
      if (auto pretty = nonempty(tool.out)) return pretty;
    if (auto info = quellora_protocol::stored_file::read_bytes("/etc/machine-info"))
      if (auto pretty = pretty_hostname(*info)) return pretty;
    return nonempty(host_name());
  }
  return std::nullopt;
}

}  // namespace quellora::serve
