#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Threads that carry their job's name, so that `top -H`, a debugger and
// /proc/<pid>/task/*/comm show what runs. Names are short, lower case and
// hyphenated ("kirim-video"); the system keeps at most 15 characters.
namespace quellora_thread {

inline constexpr std::size_t max_name = 15;

// Names the calling thread; a longer name is cut to 15 characters.
inline void name_self(std::string_view name) {
  std::string cut(name.substr(0, max_name));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Starts a thread that names itself before it runs `body`. The name is a
// character array of at most 15 characters, checked when compiling.
template <std::size_t N, class F>
requires(N <= max_name + 1) std::thread start(const char (&name)[N], F&& body) {
  return std::thread([name = std::string(name), body = std::forward<F>(body)]() mutable {
    name_self(name);
    body();
  });
}

// The same for a thread its owner stops and joins: `body` takes the stop token.
template <std::size_t N, class F>
requires(N <= max_name + 1 && std::is_invocable_v<F&, std::stop_token>) std::jthread
    start_stoppable(const char (&name)[N], F&& body) {
  return std::jthread(
      [name = std::string(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
        name_self(name);
        body(std::move(stop));
      });
}

// Sleeps for `d` or until a stop is requested; true when the full time passed.
inline bool pause(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// The names of a process's threads as the system shows them ("self": this
// one; else a process id), for tests.
inline std::vector<std::string> running_names(const std::string& process = "self") {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", ec)) {
    std::string name;
    if (std::getline(std::ifstream(task.path() / "comm"), name)) names.push_back(name);
  }
  return names;
}

}  // namespace quellora_thread
