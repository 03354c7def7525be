/*
 * The constructor writes a startup script into a fresh temporary directory, starts the daemon on
 * it and polls for the socket; ok() is true only once that has appeared. The destructor stops the
 * daemon, then deletes the directory.
 */
#pragma once

// Test support: a PulseAudio of our own with two null sinks ("cap", "play", the
// default) on a private socket; PULSE_SERVER points this process at it while it lives.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child.hpp"

namespace quellora_test {

class Pulse {
 public:
  Pulse() {
    dir_ = temp_dir("quellora-pulse");
    if (dir_.empty()) return;
    const auto socket = dir_ / "pulse.sock";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // the daemon reads it.
    std::ofstream(dir_ / "default.pa")
        << "load-module module-native-protocol-unix socket=" << socket.string()
        << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=cap sink_properties=device.description=Cap\n"
        << "load-module module-null-sink sink_name=play sink_properties=device.description=Play\n"
        << "set-default-sink play\n";
    // Set before the spawn, since the child inherits this environment.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    child_ = Child::spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                           "--disable-shm=yes", "--use-pid-file=no", "--system=false", "-F",
                           (dir_ / "default.pa").string()});
    // At most 500 polls of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::filesystem::exists(socket)) {
      server_ = "unix:" + socket.string();
      setenv("PULSE_SERVER", server_.c_str(), 1);
    }
  }
  ~Pulse() {
    // Stopped explicitly: child_'s own destructor would run only after the directory is removed.
    child_.stop();
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !server_.empty(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Child child_;
  std::string server_;
};

}  // namespace quellora_test
