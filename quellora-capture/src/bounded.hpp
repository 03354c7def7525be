#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "quellora_thread/thread.hpp"

namespace quellora_capture {

// Runs `fn` on a thread of its own and waits at most `limit` for its result;
// absent on a time-out, and the thread is left to finish (or hang) alone.
// `fn` must own everything it touches.
template <class Fn>
auto bounded(std::chrono::milliseconds limit, Fn fn) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  std::future<T> result = task->get_future();
  quellora_thread::start("tangkap-tanya", [task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace quellora_capture
