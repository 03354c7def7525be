/*
 * Runs a callback once, after a delay, on a detached thread, so the caller never blocks.
 */
#include "quellora_ui/quit_timer.hpp"

#include <thread>

namespace quellora_ui {

void start_quit_timer(std::chrono::milliseconds delay, std::function<void()> then) {
  // Nothing joins this thread, so whatever `then` refers to must outlive the delay.
  std::thread([delay, then = std::move(then)] {
    std::this_thread::sleep_for(delay);
    then();
  }).detach();
}

}  // namespace quellora_ui
