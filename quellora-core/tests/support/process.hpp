#pragma once

// Child processes for tests: run a program to its end, or keep one running and
// read its output line by line. Argument vectors only, never a shell.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Result {
  int code = -1;  // exit code, or -1 when killed or not started
  std::string out;
  std::string err;
};

class Child {
 public:
  // `env` entries are set (or, with an empty optional, removed) on top of ours.
  Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
        std::string cwd = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (auto& [k, v] : env) {
        if (v)
          ::setenv(k.c_str(), v->c_str(), 1);
        else
          ::unsetenv(k.c_str());
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line of standard output (without its line end), waiting at most `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(left)) return std::nullopt;
    }
  }

  // Waits for the end (killing it after `timeout`) and returns everything.
  Result finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0 || err_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill();
        break;
      }
      pump(left);
    }
    Result r;
    r.code = wait();
    r.out = std::move(out_buf_);
    r.err = std::move(err_buf_);
    return r;
  }

  const std::string& err_so_far() {
    while (pump(std::chrono::milliseconds(0))) {
    }
    return err_buf_;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  int wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }
  pid_t pid() const { return pid_; }

 private:
  // Reads whatever is available on either pipe; false when nothing came in time.
  bool pump(std::chrono::milliseconds timeout) {
    if (out_ < 0 && err_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      int& fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? out_buf_ : err_buf_).append(buf, static_cast<std::size_t>(n));
      got = true;
    }
    return got || out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_buf_, err_buf_;
};

inline Result run(std::vector<std::string> argv,
                  std::map<std::string, std::optional<std::string>> env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Child c(std::move(argv), std::move(env));
  return c.finish(timeout);
}

// A fresh directory under TMPDIR (or /tmp), removed when dropped.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quellora-test-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) run({"/bin/rm", "-rf", path_});
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Moves this test process (and what it starts) into a network namespace of its
// own with only loopback up, so that the node's multicast discovery stays
// inside it. Needs root (CI runs as root).
inline bool private_network() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(ip, X_OK) == 0) return run({ip, "link", "set", "lo", "up"}).code == 0;
    return false;
  }();
  return done;
}

}  // namespace test_support
