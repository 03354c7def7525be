#pragma once

// One libpulse connection with its own threaded main loop, and copies of the
// server's lists (the library's pointers die with its callbacks).
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processes.hpp"
#include "quellora_capture/audio.hpp"

namespace quellora_capture::mac::audio::pulse {

class Pulse {
 public:
  static std::expected<std::unique_ptr<Pulse>, std::string> connect();
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  struct Lock {
    explicit Lock(pa_threaded_mainloop* m) : ml(m) { pa_threaded_mainloop_lock(ml); }
    ~Lock() { pa_threaded_mainloop_unlock(ml); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pa_threaded_mainloop* ml;
  };

  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* context() const { return ctx_; }
  bool ready() const;
  // Runs `on_change` (on the loop's thread, with the lock held) whenever the
  // connection's state changes; it must neither allocate nor wait.
  void on_state_change(void (*on_change)(void*), void* data);
  // Waits, with the lock held, until the operation has ended; false when none.
  bool finish(pa_operation* op);

 private:
  Pulse() = default;
  static void state_changed(pa_context*, void* self);
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  void (*on_change_)(void*) = nullptr;
  void* change_data_ = nullptr;
};

struct Sink {
  std::uint32_t index = 0;
  std::string name, description, monitor;
};
struct SourceInfo {
  std::string name, description;
  bool monitor = false;
};
struct Lists {
  std::vector<ServerStream> streams;
  std::vector<Sink> sinks;
  std::vector<SourceInfo> sources;
  std::string default_sink, default_source;
};

// The server's streams and sinks, and with `everything` its sources and defaults.
Lists list_all(Pulse& p, bool everything = true);

// The executable path (4,096 bytes at most) and control groups of a process.
ProcessFacts process_facts(std::int32_t pid);

}  // namespace quellora_capture::mac::audio::pulse
