/*
 * Turns the sound server's stream reports into a list of processes and picks the streams to
 * capture. process_list parses each process id, gets facts through the caller's function and
 * labels the entry with its group; target_group finds the group for a process id, and app_streams
 * collects that group's entries. device_streams works on the raw reports instead, so it also takes
 * streams that process_list drops.
 */
#include "processes.hpp"

#include <charconv>
#include <map>

#include "quellora_text/utf8.hpp"

namespace quellora_capture::mac::audio {
namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The folders of system daemons and helpers; programs in /usr/bin are not.
bool daemon_path(std::string_view path) {
  for (std::string_view dir :
       {"/usr/sbin/", "/sbin/", "/usr/libexec/", "/usr/lib/systemd/", "/lib/systemd/"}) {
    if (starts(path, dir)) return true;
  }
  // Per-architecture helper folders, such as /usr/lib/x86_64-linux-gnu/libexec/.
  return starts(path, "/usr/lib/") && path.find("/libexec/") != std::string_view::npos;
}

// Walks the lines and stops at the first service; a line with fewer than two colons is passed
// over.
bool service_cgroup(std::string_view cgroup) {
  while (!cgroup.empty()) {
    const std::size_t nl = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, nl);
    cgroup = nl == std::string_view::npos ? std::string_view() : cgroup.substr(nl + 1);
    // "0::/system.slice/foo.service"; the path is what follows the second colon.
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view path = line.substr(c2 + 1);
    const bool daemon_slice =
        starts(path, "/system.slice/") || path.find("/session.slice/") != std::string_view::npos;
    // Without a slash, npos + 1 wraps to 0 and the whole path is the last part.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    // Both conditions must hold: a slice also contains units of other kinds, such as scopes.
    if (daemon_slice && ends(last, ".service")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::int32_t> parse_pid(std::string_view text) {
  std::int32_t pid = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be used up, so "12a" fails, and a value past 32 bits, such as 2147483648,
  // fails through `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool system_process(std::string_view path, std::string_view cgroup) {
  return daemon_path(path) || service_cgroup(cgroup);
}

std::vector<Process> process_list(const std::vector<ServerStream>& streams, std::int32_t own,
                                  const FactsOf& facts) {
  std::map<std::int32_t, std::optional<ProcessFacts>> known;  // one look per process
  std::vector<Process> out;
  for (const ServerStream& s : streams) {
    const std::optional<std::int32_t> pid = parse_pid(s.pid);
    if (!pid || *pid == own) continue;
    // The entry goes in empty and stays so when the path is unusable, so a failed look is
    // remembered too and not repeated for the process's other streams.
    auto [it, fresh] = known.try_emplace(*pid);
    if (fresh) {
      ProcessFacts f = facts(*pid);
      // A path that is not valid UTF-8 counts as unreadable.
      if (f.path && quellora_text::utf8::valid(*f.path)) it->second = std::move(f);
    }
    if (!it->second) continue;
    const ProcessFacts& f = *it->second;
    out.push_back(
        {app_group(*f.path), s.index, *pid, !s.corked, system_process(*f.path, f.cgroup), s.sink});
  }
  return out;
}

std::optional<std::string> target_group(const std::vector<Process>& list, std::int32_t pid,
                                        const FactsOf& facts) {
  for (const Process& p : list) {
    if (p.pid == pid) return p.group;
  }
  // Reached for a process with no listed stream, so a capture can be aimed at it before it plays.
  if (pid <= 0) return std::nullopt;
  const ProcessFacts f = facts(pid);
  if (!f.path || !quellora_text::utf8::valid(*f.path)) return std::nullopt;
  return app_group(*f.path);
}

std::vector<Pick> app_streams(const std::vector<Process>& list, std::string_view group) {
  std::vector<Pick> out;
  for (const Process& p : list) {
    if (p.group == group) out.push_back({p.object, p.sink});
  }
  return out;
}

std::vector<Pick> device_streams(const std::vector<ServerStream>& streams, std::uint32_t sink,
                                 std::int32_t own) {
  std::vector<Pick> out;
  for (const ServerStream& s : streams) {
    // An id that does not parse gives an empty optional, which differs from any number, so such a
    // stream is taken.
    if (s.sink == sink && parse_pid(s.pid) != own) out.push_back({s.index, s.sink});
  }
  return out;
}

}  // namespace quellora_capture::mac::audio
