#pragma once

// A PulseAudio of a test's own on a private socket, with two null sinks: "cap" (description
// "Cap") and "play" ("Play", the default). PULSE_SERVER, HOME, XDG_RUNTIME_DIR and
// PULSE_RUNTIME_PATH point at it and its folder while it lives.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quellora_test/env.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"

namespace quellora_test {

class Pulse {
 public:
  Pulse() : dir_("quellora-pulse") {
    if (dir_.path().empty()) return;
    const auto socket = dir_ / "pulse.sock";
    // The socket comes last: once it exists, the sinks do too.
    std::ofstream(dir_ / "default.pa")
        << "load-module module-null-sink sink_name=cap sink_properties=device.description=Cap\n"
        << "load-module module-null-sink sink_name=play sink_properties=device.description=Play\n"
        << "set-default-sink play\n"
        << "load-module module-native-protocol-unix socket=" << socket.string()
        << " auth-anonymous=1\n";
    env_.reserve(4);
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"})
      env_.emplace_back(name, dir_.path());
    child_ =
        Child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
               "--use-pid-file=no", "--system=false", "-F", (dir_ / "default.pa").string()},
              {.out = Stream::discard, .err = Stream::discard});
    if (eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5),
                   std::chrono::milliseconds(10))) {
      server_ = "unix:" + socket.string();
      env_.emplace_back("PULSE_SERVER", server_);
    }
  }
  ~Pulse() {
    child_.stop();
    while (!env_.empty()) env_.pop_back();  // the last set first
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  bool ok() const { return !server_.empty(); }
  // "unix:PATH"
  const std::string& server() const { return server_; }
  // Its folder, a place for a test's own files too; removed with it.
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  Child child_;
  std::string server_;
  std::vector<ScopedEnv> env_;
};

}  // namespace quellora_test
