/*
 * Connects to the PulseAudio server through a main loop on its own thread, and lets callers wait
 * on that loop for a limited time. A caller holds the loop's lock and polls a condition; the lock
 * is dropped between checks so that the loop thread can make the condition true. A callback on the
 * connection's state reports its loss.
 */
#include "quellora_output/pulse_link.hpp"

#include <thread>

namespace quellora_output {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto wait_limit = std::chrono::seconds(3);
}  // namespace

std::expected<std::unique_ptr<PulseLink>, std::string> PulseLink::open(
    const char* thread_name, std::function<void()> on_lost) {
  auto l = std::unique_ptr<PulseLink>(new PulseLink());
  l->on_lost_ = std::move(on_lost);
  l->loop_ = pa_threaded_mainloop_new();
  if (!l->loop_) return std::unexpected(std::string("pa_threaded_mainloop_new"));
  pa_threaded_mainloop_set_name(l->loop_, thread_name);
  if (pa_threaded_mainloop_start(l->loop_) < 0)
    return std::unexpected(std::string("pa_threaded_mainloop_start"));
  l->started_ = true;
  // Declared after `l`, so an early return unlocks before ~PulseLink runs, which takes the lock
  // itself and then stops the thread.
  Lock lock(*l);
  l->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(l->loop_), "Quellora");
  if (!l->ctx_) return std::unexpected(std::string("pa_context_new"));
  // Set before connecting, so that no loss after the connection is ready goes unseen.
  pa_context_set_state_callback(l->ctx_, &PulseLink::state_changed, l.get());
  if (pa_context_connect(l->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(l->error_text());
  bool ok = l->wait([&] {
    auto s = pa_context_get_state(l->ctx_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ok) return std::unexpected(std::string("timeout"));
  if (pa_context_get_state(l->ctx_) != PA_CONTEXT_READY) return std::unexpected(l->error_text());
  return l;
}

PulseLink::~PulseLink() {
  if (ctx_) {
    Lock lock(*this);
    // Detached first, so that this deliberate disconnect does not call on_lost_.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

// Call with the lock held once, never from the loop thread. done() runs under the lock, which is
// held again on return, even after a timeout.
bool PulseLink::wait(const std::function<bool()>& done) {
  auto deadline = Clock::now() + wait_limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop_);
  }
  return true;
}

// Takes over the caller's reference to `op`. Cancelling on a timeout keeps its callback from
// running later with pointers that are gone.
bool PulseLink::run(pa_operation* op) {
  if (!op) return false;
  bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

void PulseLink::state_changed(pa_context* c, void* user) {
  auto* l = static_cast<PulseLink*>(user);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && l->on_lost_) l->on_lost_();
}

}  // namespace quellora_output
