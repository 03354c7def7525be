#pragma once

// The process list and the choice of streams a capture takes, from what the
// sound server and the system report; no platform code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quellora_capture/audio.hpp"

namespace quellora_capture::mac::audio {

// One stream the sound server plays (a sink input), as it reports it.
struct ServerStream {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  std::string pid;  // its process id property, as given; may be absent or anything
  bool corked = false;
};

// What the system tells of one process.
struct ProcessFacts {
  std::optional<std::string> path;  // the executable path, absent when unreadable
  std::string cgroup;               // its control groups, one "id:controllers:path" a line
};
using FactsOf = std::function<ProcessFacts(std::int32_t pid)>;

// A process id property: decimal digits naming a positive 32-bit id.
std::optional<std::int32_t> parse_pid(std::string_view text);

// A daemon or helper of the system rather than a program a user runs: its
// executable lies where the system keeps those (sbin, libexec, systemd), or
// the service manager runs it as a service (under system.slice, or the user
// manager's session.slice).
bool system_process(std::string_view path, std::string_view cgroup);

// One entry per stream whose process id is positive and not `own`, and whose
// executable path is readable and valid UTF-8.
std::vector<Process> process_list(const std::vector<ServerStream>& streams, std::int32_t own,
                                  const FactsOf& facts);

// The application group a capture of `pid` takes: that of a listed process
// with the pid, else that of its executable path; nothing when neither is known.
std::optional<std::string> target_group(const std::vector<Process>& list, std::int32_t pid,
                                        const FactsOf& facts);

// A stream a capture takes, and the sink it plays on.
struct Pick {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  bool operator==(const Pick&) const = default;
};

// The streams of every listed process of `group`, on any sink.
std::vector<Pick> app_streams(const std::vector<Process>& list, std::string_view group);

// Every stream on `sink` except those of process `own`.
std::vector<Pick> device_streams(const std::vector<ServerStream>& streams, std::uint32_t sink,
                                 std::int32_t own);

}  // namespace quellora_capture::mac::audio
