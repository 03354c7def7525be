/*
 * Checks thread names and stoppable pauses on real threads, using promises and an atomic counter
 * to hold each thread at a known point while the test looks.
 */
#include "quellora_thread/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace {

using namespace std::chrono_literals;

bool running(const std::string& name) {
  auto names = quellora_thread::running_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(NamedThreads, CarryTheirNameWhileTheyRun) {
  std::promise<void> named, release;
  // The name is set before the body runs, so it is visible once `named` is fulfilled; `release`
  // keeps the thread alive during the lookup.
  auto t = quellora_thread::start("probe-names", [&] {
    named.set_value();
    release.get_future().wait();
  });
  named.get_future().wait();
  EXPECT_TRUE(running("probe-names"));
  release.set_value();
  t.join();
  EXPECT_FALSE(running("probe-names"));

  // A name made at run time is cut to what the system keeps.
  std::string seen;
  std::thread([&] {
    quellora_thread::name_self("a-name-longer-than-fifteen");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  EXPECT_EQ(seen, "a-name-longer-t");
}

TEST(NamedThreads, AStopCutsAPauseShort) {
  std::atomic<int> turns{0};
  std::atomic<bool> full{true};
  auto t = quellora_thread::start_stoppable("probe-pause", [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ++turns;
      if (!quellora_thread::pause(stop, 1h)) full = false;
    }
  });
  while (turns == 0) std::this_thread::yield();
  // The wait for a first turn comes before this, since a stop requested before the loop began
  // would leave `turns` at 0.
  t.request_stop();
  t.join();  // returns at once: the hour-long pause ends with the stop
  EXPECT_EQ(turns, 1);
  EXPECT_FALSE(full);
  // Nobody requests a stop on this source, so the pause runs its full time and returns true.
  std::stop_source never;
  EXPECT_TRUE(quellora_thread::pause(never.get_token(), 1ms));
}

}  // namespace
