#pragma once

// Making sure a core node runs on this computer: one TCP probe of the fixed
// control port and, when nothing answers, `quellora serve` from the shell's own
// folder, started and never waited for, stopped or restarted.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "quellora_protocol/expected.hpp"

namespace quellora_ui::core {

inline constexpr std::uint16_t port = 47800;
inline constexpr std::chrono::milliseconds probe_timeout{300};

// Whether something accepts a TCP connection on 127.0.0.1 at `port` within
// `timeout`; the connection is closed at once.
bool probe(std::uint16_t port, std::chrono::milliseconds timeout);

// The file `quellora` in the folder of `exe`, when its metadata can be read
// (any kind of file).
std::optional<std::filesystem::path> beside(const std::filesystem::path& exe);

// Starts `program serve` with this process's standard streams, environment and
// working folder and no other descriptor. The child is reaped in the
// background so that it never lingers as a zombie; nothing else waits for it.
// Error: the system's text.
std::expected<pid_t, std::string> start(const std::filesystem::path& program);

// Start-up steps 1 to 3: probe, look beside `exe`, start. The messages
// "core quellora tidak ditemukan di samping UI" and "gagal menyalakan core:
// {error}" go to `err`. Returns the child when one was started.
std::optional<pid_t> ensure_running(std::ostream& err,
                                    const std::expected<std::filesystem::path, std::string>& exe,
                                    std::uint16_t probe_port = port);

// The running executable's path (/proc/self/exe). Error: the system's text.
std::expected<std::filesystem::path, std::string> self_exe();

}  // namespace quellora_ui::core
