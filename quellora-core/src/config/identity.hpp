#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The node's id and display name, resolved once at `serve` start-up.
namespace quellora::serve {

// The system's host settings by their macOS key: "LocalHostName" (the host
// name's first label) and "ComputerName" (the pretty host name, else the host
// name). Nothing for other keys or when the value is empty. Linux layer.
std::optional<std::string> mac_setting(std::string_view key);

// The machine's host name as valid UTF-8 (empty when it cannot be read).
std::string host_name();

// PRETTY_HOSTNAME of an /etc/machine-info text (shell-style quoting undone).
std::optional<std::string> pretty_hostname(std::string_view machine_info);

using SettingFn = std::function<std::optional<std::string>(std::string_view)>;

struct Identity {
  std::string id;
  std::string name;
};

// QUELLORA_NODE_ID (`env_id`) when non-empty; else the trimmed `node_id` file;
// else a made-up id (the host name's first label, or LocalHostName while no
// `paired.json` exists), written to `node_id`. A write failure prints one line
// on standard error, and so does a `node_id` that cannot be read, which is
// moved aside to node_id.bad first. The name is ComputerName, else the id.
Identity resolve_identity(const std::filesystem::path& config_dir,
                          const std::optional<std::string>& env_id, const std::string& host,
                          const SettingFn& setting);

}  // namespace quellora::serve
