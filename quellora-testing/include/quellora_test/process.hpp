#pragma once

// Child processes for tests: started from an argument vector (never a shell) in a
// process group of their own, their output read as it comes by a thread of their
// own (so a chatty child never blocks on a full pipe), and the whole group stopped
// and reaped when the owner goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quellora_test/wait.hpp"

extern char** environ;

namespace quellora_test {

// Variables set, or (without a value) removed, on top of this process's environment.
using Env = std::map<std::string, std::optional<std::string>>;

// Where one of the child's standard streams goes.
enum class Stream {
  keep,     // a pipe read as it comes: line(), wait_for(), finish()
  discard,  // /dev/null
  inherit,  // this process's own
};

struct ChildOptions {
  Env env = {};
  std::string cwd = {};
  Stream out = Stream::keep;
  Stream err = Stream::keep;
  // Descriptors handed over: our `first` becomes the child's `second` (Xvfb's -displayfd).
  std::vector<std::pair<int, int>> fds = {};
  // Leave what the program started running when it ends (a program that hands a
  // server off and must not take it down with it).
  bool keep_group = false;
};

struct Result {
  int code = -1;  // exit code, or -1 when killed or not started
  std::string out;
  std::string err;
};

class Child {
 public:
  Child() = default;
  // Starts argv[0], searched on PATH unless it holds a '/'; standard input is /dev/null.
  explicit Child(std::vector<std::string> argv, ChildOptions options = {}) {
    auto s = std::make_unique<State>();
    Pipes p;
    if (!p.open(options)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    add_stream(fa, options.out, p.out[1], 1);
    add_stream(fa, options.err, p.err[1], 2);
    for (auto [ours, theirs] : options.fds) posix_spawn_file_actions_adddup2(&fa, ours, theirs);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that stopping it reaches what it starts in turn; signals as
    // a fresh program expects them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!args[0] || posix_spawnp(&s->pid, args[0], &fa, &attr, args.data(), envp.data()) != 0)
      s->pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    s->keep_group = options.keep_group;
    if (s->pid > 0) {
      p.hand_over(*s);
      state_ = std::move(s);
    }
  }

  // The shape of the first capture helper: `out_fd`, when given, becomes the child's `as_fd`;
  // standard output is otherwise ours and standard error is discarded.
  static Child spawn(const std::vector<std::string>& argv, int out_fd = -1, int as_fd = 1) {
    ChildOptions o{.out = Stream::inherit,
                   .err = out_fd >= 0 && as_fd == 2 ? Stream::inherit : Stream::discard};
    if (out_fd >= 0) o.fds.emplace_back(out_fd, as_fd);  // over what the stream was given
    return Child(argv, std::move(o));
  }

  // Runs `body` in a forked copy of this process; what it returns is the exit code.
  static Child fork(const std::function<int()>& body, ChildOptions options = {}) {
    Child c;
    auto s = std::make_unique<State>();
    Pipes p;
    if (!p.open(options)) return c;
    s->pid = ::fork();
    if (s->pid == 0) {
      ::setpgid(0, 0);
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (null_in >= 0) ::dup2(null_in, 0);
      redirect(options.out, p.out[1], 1);
      redirect(options.err, p.err[1], 2);
      for (auto [ours, theirs] : options.fds) ::dup2(ours, theirs);
      for (auto& [k, v] : options.env)
        v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
      ::_exit(body());
    }
    if (s->pid < 0) return c;
    ::setpgid(s->pid, s->pid);  // also here: the group exists before anyone signals it
    p.hand_over(*s);
    c.state_ = std::move(s);
    return c;
  }

  Child(Child&&) noexcept = default;
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { release(); }

  pid_t pid() const { return state_ ? state_->pid : -1; }
  // Started and not yet reaped.
  bool running() const { return state_ && !state_->reaped; }

  // The next line of standard output (without its line end), waiting at most `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->m);
    const Deadline deadline(timeout);
    for (;;) {
      const auto nl = state_->out.find('\n', state_->line_at);
      if (nl != std::string::npos) {
        std::string l = state_->out.substr(state_->line_at, nl - state_->line_at);
        state_->line_at = nl + 1;
        return l;
      }
      if (state_->out_fd < 0 ||
          state_->cv.wait_until(lock, deadline.at()) == std::cv_status::timeout)
        return std::nullopt;
    }
  }

  // Waits until `done` holds for all standard output so far, at most `limit`.
  bool wait_until(const std::function<bool(const std::string& out)>& done,
                  std::chrono::milliseconds limit) {
    if (!state_) return false;
    std::unique_lock lock(state_->m);
    const Deadline deadline(limit);
    while (!done(state_->out)) {
      if (state_->out_fd < 0 ||
          state_->cv.wait_until(lock, deadline.at()) == std::cv_status::timeout)
        return done(state_->out);
    }
    return true;
  }
  // Waits until `needle` has appeared in standard output, at most `limit`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit) {
    return wait_until([&](const std::string& out) { return out.find(needle) != out.npos; }, limit);
  }

  std::string out_so_far() const { return state_ ? state_->copy(state_->out) : std::string(); }
  std::string err_so_far() const { return state_ ? state_->copy(state_->err) : std::string(); }

  // Waits for the end (killing the group after `timeout`) and returns the exit code, the
  // standard output not yet taken by line(), and the standard error.
  Result finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    Result r;
    if (!state_) return r;
    const Deadline deadline(timeout);
    if (!state_->wait_closed(timeout) ||
        !eventually([&] { return !running() || exited(); }, deadline.left(),
                    std::chrono::milliseconds(10))) {
      kill();
      state_->wait_closed(std::chrono::milliseconds(500));  // what was written before the end
    }
    r.code = wait();
    std::lock_guard lock(state_->m);
    r.out = state_->out.substr(state_->line_at);
    r.err = state_->err;
    return r;
  }

  // A signal to the program itself (not its group).
  void signal(int sig) {
    if (running()) ::kill(state_->pid, sig);
  }
  // SIGTERM to the group, SIGKILL after `grace`; reaped either way.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    if (!running()) return;
    ::kill(-state_->pid, SIGTERM);
    if (!eventually([&] { return exited(); }, grace, std::chrono::milliseconds(10)))
      ::kill(-state_->pid, SIGKILL);
    wait();
  }
  // SIGKILL to the group, at once (a crash, as far as the program can tell).
  void kill() {
    if (!running()) return;
    ::kill(-state_->pid, SIGKILL);
    wait();
  }
  // Waits for the program's end; whatever it left behind in its group is killed then. Its
  // exit code, or -1 when it was killed or never started.
  int wait() {
    if (!state_) return -1;
    State& s = *state_;
    if (!s.reaped) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      if (!s.keep_group) ::kill(-s.pid, SIGKILL);
      int status = 0;
      while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
      }
      s.reaped = true;
      s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return s.status;
  }

 private:
  struct State {
    pid_t pid = -1;
    bool reaped = false;
    bool keep_group = false;
    int status = -1;
    int out_fd = -1, err_fd = -1;  // read ends while open; the reader closes them at their end
    int wake[2] = {-1, -1};
    mutable std::mutex m;
    std::condition_variable cv;
    std::string out, err;
    std::size_t line_at = 0;  // standard output before this was taken by line()
    std::thread reader;

    std::string copy(const std::string& s) const {
      std::lock_guard lock(m);
      return s;
    }
    // Until both kept streams have ended, at most `limit`.
    bool wait_closed(std::chrono::milliseconds limit) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, limit, [&] { return out_fd < 0 && err_fd < 0; });
    }
    void read_all() {
      for (;;) {
        pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {wake[0], POLLIN, 0}};
        {
          std::lock_guard lock(m);
          if (out_fd < 0 && err_fd < 0) return;
          fds[0].fd = out_fd;
          fds[1].fd = err_fd;
        }
        if (::poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          std::lock_guard lock(m);
          int& fd = i == 0 ? out_fd : err_fd;
          if (n <= 0) {
            ::close(fd);
            fd = -1;
          } else {
            (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
          }
          cv.notify_all();
        }
      }
    }
  };

  // The pipes of the kept streams, before they belong to a State.
  struct Pipes {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
    bool open(const ChildOptions& o) {
      return (o.out != Stream::keep || ::pipe2(out, O_CLOEXEC) == 0) &&
             (o.err != Stream::keep || ::pipe2(err, O_CLOEXEC) == 0) &&
             ((o.out != Stream::keep && o.err != Stream::keep) || ::pipe2(wake, O_CLOEXEC) == 0);
    }
    // Our ends to the state and its reader; the child's ends closed here.
    void hand_over(State& s) {
      close_fd(out[1]);
      close_fd(err[1]);
      s.out_fd = std::exchange(out[0], -1);
      s.err_fd = std::exchange(err[0], -1);
      s.wake[0] = std::exchange(wake[0], -1);
      s.wake[1] = std::exchange(wake[1], -1);
      if (s.out_fd >= 0 || s.err_fd >= 0) s.reader = std::thread([&s] { s.read_all(); });
    }
    ~Pipes() {
      for (int* fd : {&out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]}) close_fd(*fd);
    }
  };

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static void add_stream(posix_spawn_file_actions_t& fa, Stream s, int pipe_end, int fd) {
    if (s == Stream::keep) posix_spawn_file_actions_adddup2(&fa, pipe_end, fd);
    if (s == Stream::discard) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
  }
  static void redirect(Stream s, int pipe_end, int fd) {
    if (s == Stream::keep) ::dup2(pipe_end, fd);
    if (s == Stream::discard) {
      const int null_out = ::open("/dev/null", O_WRONLY);
      if (null_out >= 0) ::dup2(null_out, fd);
    }
  }

  // This process's environment with `changes` applied, as NAME=VALUE entries.
  static std::vector<std::string> environment(const Env& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != entry.npos) vars[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : changes) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  void release() {
    if (!state_) return;
    stop();
    State& s = *state_;
    if (s.reader.joinable()) {
      // What the group left open (a grandchild that left it) must not hold the reader.
      const char stop_byte = 0;
      (void)!::write(s.wake[1], &stop_byte, 1);
      s.reader.join();
    }
    close_fd(s.out_fd);
    close_fd(s.err_fd);
    close_fd(s.wake[0]);
    close_fd(s.wake[1]);
    state_.reset();
  }

  // Whether the program has ended (it stays a zombie until wait() reaps it).
  bool exited() const {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid != 0;
  }

  std::unique_ptr<State> state_;
};

// Runs a program to its end (killed after `timeout`) and returns what it wrote.
inline Result run(std::vector<std::string> argv, Env env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Child(std::move(argv), {.env = std::move(env)}).finish(timeout);
}

// Runs a program to its end and returns its standard output.
inline std::string output_of(std::vector<std::string> argv) { return run(std::move(argv)).out; }

// Reads one line from `fd` (without its line end), waiting at most `limit`; nothing when the
// time runs out or the writer closes first.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const Deadline deadline(limit);
  while (!deadline.passed()) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(deadline.left().count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char ch;
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
  return std::nullopt;
}

}  // namespace quellora_test
