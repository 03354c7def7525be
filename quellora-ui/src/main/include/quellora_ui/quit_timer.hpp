#pragma once

// The tray's quit gives the panel time to shut the core node down, and ends the
// shell by itself at the latest this long after.

#include <chrono>
#include <functional>

namespace quellora_ui {

inline constexpr std::chrono::milliseconds quit_delay{1500};

// Runs `then` once on a plain detached thread that first sleeps `delay`.
void start_quit_timer(std::chrono::milliseconds delay, std::function<void()> then);

}  // namespace quellora_ui
