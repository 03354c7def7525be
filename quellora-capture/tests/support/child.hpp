#pragma once

// Test support: child processes (Xvfb, PulseAudio, test windows) started with
// an argument vector, stopped and reaped when the owner goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quellora_test {

class Child {
 public:
  Child() = default;
  // Starts argv[0] (searched on PATH); `out_fd`, when given, becomes the
  // child's descriptor `as_fd`.
  static Child spawn(const std::vector<std::string>& argv, int out_fd = -1, int as_fd = 1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, as_fd);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (as_fd != 2 || out_fd < 0) posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    Child c;
    if (posix_spawnp(&c.pid_, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(devnull);
    return c;
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Waits for the end; the exit code, or -1 when it was killed or never started.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Reads one line from `fd`, waiting at most `limit`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char ch;
    const ssize_t n = read(fd, &ch, 1);
    if (n == 1) {
      if (ch == '\n') return line;
      line += ch;
    } else if (n == 0) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return std::nullopt;
}

// Runs argv to its end and returns its standard output.
inline std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  Child c = Child::spawn(argv, fds[1], 1);
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  c.wait();
  return out;
}

inline std::filesystem::path temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  const char* made = mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// An Xvfb of our own on a display number it picks itself, its screen `screen`
// (WIDTHxHEIGHTxDEPTH) and black; DISPLAY is set for this process while it lives.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x720x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    child_ = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                           "-br", "+extension", "Composite"},
                          fds[1], 3);
    close(fds[1]);
    if (auto line = read_line(fds[0], std::chrono::seconds(10)); line && !line->empty()) {
      display_ = ":" + *line;
      setenv("DISPLAY", display_.c_str(), 1);
    }
    close(fds[0]);
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // An RGB shot of a part of the screen.
  static std::string shot(int x, int y, int w, int h) {
    return output_of({"import", "-window", "root", "-crop",
                      std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                          std::to_string(y),
                      "-depth", "8", "rgb:-"});
  }
  // Whether a window of exactly this name is mapped.
  static bool visible(const std::string& name) {
    return !output_of({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}).empty();
  }

 private:
  Child child_;
  std::string display_;
};

}  // namespace quellora_test
