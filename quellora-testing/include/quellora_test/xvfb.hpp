#pragma once

// An X server of a test's own: Xvfb on a display number no other test holds (so tests side by
// side never meet), its screen WIDTHxHEIGHTxDEPTH and black. DISPLAY points at it while it lives.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "quellora_test/env.hpp"
#include "quellora_test/process.hpp"

namespace quellora_test {

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x720x24") {
    // A number of its own across the machine: left to itself (-displayfd alone)
    // Xvfb takes the lowest number free in the caller's network namespace and no
    // lock file, so servers in namespaces side by side all take :0 and share its
    // socket path and compiled keymap in /tmp. An explicit number holds
    // /tmp/.X<N>-lock; a number in use ends the server before it writes it.
    for (int attempt = 0; attempt < 200 && display_.empty(); ++attempt) {
      const std::string number = std::to_string(600 + (::getpid() + attempt * 7) % 3000);
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      child_ = Child({"Xvfb", ":" + number, "-displayfd", "3", "-screen", "0", screen, "-nolisten",
                      "tcp", "-br", "+extension", "Composite"},
                     {.out = Stream::discard, .err = Stream::discard, .fds = {{fds[1], 3}}});
      ::close(fds[1]);
      if (read_line(fds[0], std::chrono::seconds(10)) == number) display_ = ":" + number;
      ::close(fds[0]);
      if (display_.empty()) child_.stop();
    }
    if (!display_.empty()) env_ = ScopedEnv("DISPLAY", display_);
  }
  ~Xvfb() {
    child_.stop();
    env_ = ScopedEnv();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }

  // An RGB shot (8 bits a channel) of a part of the screen.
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
  ScopedEnv env_;
};

}  // namespace quellora_test
