#pragma once

// One connection to the PulseAudio server: a threaded main loop of its own and a context.
// Every call into the context happens under the main loop's lock (`Lock`). Shared by the
// audio player and the node's virtual devices. Needs <pulse/pulseaudio.h>.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quellora_output {

class PulseLink {
 public:
  // Connects within a few seconds; `thread_name` names the main loop's thread. `on_lost`
  // runs on that thread when a ready connection fails.
  static std::expected<std::unique_ptr<PulseLink>, std::string> open(
      const char* thread_name, std::function<void()> on_lost = {});
  ~PulseLink();
  PulseLink(const PulseLink&) = delete;
  PulseLink& operator=(const PulseLink&) = delete;

  struct Lock {
    explicit Lock(PulseLink& l) : link(l) { pa_threaded_mainloop_lock(link.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(link.loop_); }
    PulseLink& link;
  };

  // Polls a condition with the lock held, letting the main loop run in between; false
  // after a few seconds.
  bool wait(const std::function<bool()>& done);
  // Waits for an operation (with the lock held) and releases it; false when it is null
  // or does not end in time.
  bool run(pa_operation* op);

  std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }
  pa_context* ctx() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }

 private:
  PulseLink() = default;
  static void state_changed(pa_context* c, void* user);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::function<void()> on_lost_;
};

}  // namespace quellora_output
