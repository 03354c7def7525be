/*
 * Replaces `fsync` with a version that looks up the descriptor's path in `/proc/self/fd` and
 * appends it to a list kept under one mutex, which tests copy or clear.
 */
#include "stored/sync_log.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::filesystem::path>& log() {
  static std::vector<std::filesystem::path> synced;
  return synced;
}

}  // namespace

extern "C" int fsync(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  if (const ssize_t n = ::readlink(link, target, sizeof target); n > 0) {
    std::lock_guard lock(log_mutex());
    log().emplace_back(std::string(target, static_cast<std::size_t>(n)));
  }
  // Goes straight to the kernel, since calling `fsync` here would call this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace stored_test {

std::vector<std::filesystem::path> syncs() {
  std::lock_guard lock(log_mutex());
  return log();
}

void forget_syncs() {
  std::lock_guard lock(log_mutex());
  log().clear();
}

}  // namespace stored_test
