#pragma once

// An X server of a test's own: Xvfb on a display number it picks itself (so tests side by side
// never meet), its screen WIDTHxHEIGHTxDEPTH and black. DISPLAY points at it while it lives.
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // It writes the display number it took to descriptor 3 once it accepts clients.
    child_ = Child({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-br",
                    "+extension", "Composite"},
                   {.out = Stream::discard, .err = Stream::discard, .fds = {{fds[1], 3}}});
    ::close(fds[1]);
    if (auto line = read_line(fds[0], std::chrono::seconds(10)); line && !line->empty()) {
      display_ = ":" + *line;
      env_ = ScopedEnv("DISPLAY", display_);
    }
    ::close(fds[0]);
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
