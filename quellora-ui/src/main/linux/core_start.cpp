/*
 * Finds out whether a core node answers on the loopback port and launches one if not.
 * `ensure_running` drives the rest: a successful probe ends it at once, otherwise the path from
 * `self_exe` or another caller leads to a sibling program, which is then spawned. A returned pid
 * means only that the spawn succeeded, not that the port is open yet.
 */
#include "quellora_ui/core_start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace quellora_ui::core {

bool probe(std::uint16_t probe_port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(probe_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // A non-blocking connect normally reports EINPROGRESS and finishes later, so the poll is what
  // bounds the wait by `timeout`.
  if (!answered && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also makes the socket ready and poll return 1; only a zero SO_ERROR
    // proves that the connection was made.
    answered = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return answered;
}

std::optional<std::filesystem::path> beside(const std::filesystem::path& exe) {
  // A bare name such as "ui" has no folder to look in and gives none; "/opt/q/ui" leads to
  // "/opt/q/quellora".
  if (!exe.has_parent_path()) return std::nullopt;
  std::filesystem::path program = exe.parent_path() / "quellora";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return program;
}

std::expected<pid_t, std::string> start(const std::filesystem::path& program) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Only the standard streams reach the core node: a descriptor of ours left
  // open there (a socket, the X connection) would outlive us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Signal dispositions and the mask as a fresh process has them.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive an exec, so without these two settings the child
  // would inherit ours.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  std::string serve = "serve";
  // The array points into `path` and `serve`, which must stay alive until the spawn returns; the
  // null pointer ends the list.
  std::vector<char*> argv{path.data(), serve.data(), nullptr};
  pid_t pid = -1;
  // The error is the return value, not errno. PATH is not searched.
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  // The thread outlives this call, so it holds a copy of `pid`. The wait is repeated only when a
  // signal interrupts it.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

std::optional<pid_t> ensure_running(std::ostream& err,
                                    const std::expected<std::filesystem::path, std::string>& exe,
                                    std::uint16_t probe_port) {
  if (probe(probe_port, probe_timeout)) return std::nullopt;
  // An unknown executable path ends in the same message as a missing program; its own error text
  // is not shown.
  const auto program = exe ? beside(*exe) : std::nullopt;
  if (!program) {
    err << "core quellora tidak ditemukan di samping UI\n" << std::flush;
    return std::nullopt;
  }
  auto child = start(*program);
  if (!child) {
    err << "gagal menyalakan core: " << child.error() << "\n" << std::flush;
    return std::nullopt;
  }
  return *child;
}

std::expected<std::filesystem::path, std::string> self_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

}  // namespace quellora_ui::core
