#pragma once

// Network namespaces for tests (root only): multicast and node traffic run only inside
// namespaces made here, never in the machine's own.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quellora_test/process.hpp"

namespace quellora_test::netns {

// Runs `ip ARGS` (iproute2, wherever this system keeps it); its exit code.
inline int ip(std::vector<std::string> args) {
  std::string program = "ip";  // on PATH, when none of the usual places has it
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) {
      program = p;
      break;
    }
  }
  args.insert(args.begin(), program);
  return run(std::move(args)).code;
}

// Moves the calling thread (and every thread and process it starts later) into a new network
// namespace with loopback up. With `multicast_lo`, loopback also carries multicast (flag and
// route), so processes in it find each other. False when namespaces are not available (not
// root): the caller skips.
inline bool enter(bool multicast_lo = true) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (ip({"link", "set", "lo", "up"}) != 0) return false;
  if (multicast_lo) {
    if (ip({"link", "set", "lo", "multicast", "on"}) != 0) return false;
    if (ip({"route", "add", "224.0.0.0/4", "dev", "lo"}) != 0) return false;
  }
  return true;
}

// A second namespace joined to the caller's by a veth pair: `here` (in the caller's namespace)
// gets addr_here, the peer end addr_there (both /24). Returns a descriptor of the new
// namespace, or -1.
inline int veth_peer(const std::string& here, const std::string& there,
                     const std::string& addr_here, const std::string& addr_there) {
  int fd = -1;
  pid_t tid = 0;
  bool ready = false, moved = false;
  std::mutex m;
  std::condition_variable cv;
  // A thread holds the new namespace while the link is made, so it can be named by its id.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) == 0) {
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      tid = ::gettid();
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
            ip({"link", "add", here, "type", "veth", "peer", "name", there, "netns",
                std::to_string(tid)}) == 0 &&
            ip({"addr", "add", addr_here + "/24", "dev", here}) == 0 &&
            ip({"link", "set", here, "up"}) == 0;
  {
    std::lock_guard lock(m);
    moved = true;
    cv.notify_all();
  }
  t.join();
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The far end is configured from inside its namespace.
  std::thread([&] {
    ok = ::setns(fd, CLONE_NEWNET) == 0 && ip({"link", "set", "lo", "up"}) == 0 &&
         ip({"addr", "add", addr_there + "/24", "dev", there}) == 0 &&
         ip({"link", "set", there, "up"}) == 0;
  }).join();
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `f` on a thread inside the namespace `fd`; threads, processes and sockets it makes stay
// there.
inline void inside(int fd, const std::function<void()>& f) {
  std::thread([&] {
    if (::setns(fd, CLONE_NEWNET) == 0) f();
  }).join();
}

}  // namespace quellora_test::netns

namespace quellora_test {

// Moves this test process (and what it starts) into a network namespace of its own with only
// loopback up, once, so that a node's multicast discovery stays inside it. False without root:
// the test skips.
inline bool private_network() {
  static const bool done = netns::enter(false);
  return done;
}

}  // namespace quellora_test
