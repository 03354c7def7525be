// `quellora serve` names its threads, so `top -H` and a debugger show what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/node.hpp"

using namespace std::chrono_literals;
using test_support::Client;
using test_support::ServeNode;

namespace {

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  auto tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    if (std::getline(std::ifstream(task.path() / "comm"), name)) names.insert(name);
  }
  return names;
}

TEST(ServeThreads, EachCarriesItsName) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto c = Client::open(node.control_port);  // gives the node a connection thread
  ASSERT_TRUE(c);
  const std::set<std::string> want = {"kontrol-dengar", "klien-kontrol",  "sampel-rute",
                                      "terima-media",   "sumber-putaran", "sumber-keyframe"};
  std::set<std::string> seen;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    seen = thread_names(node.child->pid());
    if (std::includes(seen.begin(), seen.end(), want.begin(), want.end())) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& name : want) EXPECT_TRUE(seen.contains(name)) << name;
  for (const auto& name : seen) EXPECT_LE(name.size(), 15u) << name;
}

}  // namespace
