// `quellora serve` names its threads, so `top -H` and a debugger show what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "quellora_thread/thread.hpp"
#include "support/node.hpp"

using namespace std::chrono_literals;
using quellora_test::Client;
using quellora_test::ServeNode;

namespace {

TEST(ServeThreads, EachCarriesItsName) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto c = Client::open(node.control_port);  // gives the node a connection thread
  ASSERT_TRUE(c);
  // Kept as a std::set because std::includes below needs both ranges sorted by the same order.
  const std::set<std::string> want = {"kontrol-dengar", "klien-kontrol",  "sampel-rute",
                                      "terima-media",   "sumber-putaran", "sumber-keyframe"};
  std::set<std::string> seen;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto names = quellora_thread::running_names(std::to_string(node.child->pid()));
    // Each pass replaces the sample, so the wanted names must be present together in one look, not
    // collected over several.
    seen = {names.begin(), names.end()};
    if (std::includes(seen.begin(), seen.end(), want.begin(), want.end())) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& name : want) EXPECT_TRUE(seen.contains(name)) << name;
  // Linux thread names hold 15 bytes plus a terminating null. The check covers each name in the
  // last sample, wanted or not.
  for (const auto& name : seen) EXPECT_LE(name.size(), 15u) << name;
}

}  // namespace
