#pragma once

// Network namespaces for tests: multicast runs only inside namespaces made
// here, never in the machine's own.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace netns {

// Runs a program (no shell) and gives its exit status, or -1 when it could not start.
inline int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program and collects its standard output until it ends or `limit` passes
// (then it is killed).
inline std::string output(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

// Moves the calling thread (and every thread and process it starts later) into
// a new network namespace with loopback up. With `multicast_lo`, loopback also
// carries multicast (flag and route), so processes in it find each other.
// False when namespaces are not available (not root): the caller skips.
inline bool enter(bool multicast_lo = true) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (run({"ip", "link", "set", "lo", "up"}) != 0) return false;
  if (multicast_lo) {
    if (run({"ip", "link", "set", "lo", "multicast", "on"}) != 0) return false;
    if (run({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}) != 0) return false;
  }
  return true;
}

// A second namespace joined to the caller's by a veth pair: `here` (in the
// caller's namespace) gets addr_here, the peer end addr_there. Returns an fd
// of the new namespace, or -1.
inline int veth_peer(const std::string& here, const std::string& there,
                     const std::string& addr_here, const std::string& addr_there) {
  int fd = -1;
  pid_t tid = 0;
  bool ready = false, moved = false;
  std::mutex m;
  std::condition_variable cv;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) == 0) {
      fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      tid = gettid();
    }
    std::unique_lock lock(m);
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return moved; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  bool ok = fd >= 0 &&
            run({"ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns",
                 std::to_string(tid)}) == 0 &&
            run({"ip", "addr", "add", addr_here + "/24", "dev", here}) == 0 &&
            run({"ip", "link", "set", here, "up"}) == 0;
  {
    std::lock_guard lock(m);
    moved = true;
    cv.notify_all();
  }
  t.join();
  if (!ok) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // Configure the far end from inside its namespace.
  std::thread([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      ok = false;
      return;
    }
    ok = run({"ip", "link", "set", "lo", "up"}) == 0 &&
         run({"ip", "addr", "add", addr_there + "/24", "dev", there}) == 0 &&
         run({"ip", "link", "set", there, "up"}) == 0;
  }).join();
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs `f` on a thread inside the namespace `fd`; threads it starts stay there.
inline void inside(int fd, const std::function<void()>& f) {
  std::thread([&] {
    if (setns(fd, CLONE_NEWNET) == 0) f();
  }).join();
}

// Polls `done` every 50 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace netns

namespace netns {

// A program started in the background (standard output to /dev/null); killed when dropped.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace netns
