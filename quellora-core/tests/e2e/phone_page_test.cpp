// The phone page in headless Chromium: against a fake core (every behaviour of
// the page), and against a real `quellora serve` (login with the link's token).
#include <gtest/gtest.h>

#include <fstream>

#include "support/node.hpp"

using namespace std::chrono_literals;

namespace {
const std::string source_dir = QUELLORA_SOURCE_DIR;
const std::string peers = source_dir + "/quellora-core/tests/e2e/peers/";
}  // namespace

TEST(PhonePage, BehavesAgainstAFakeCore) {
  quellora_test::Child run(
      {"/usr/bin/node", peers + "phone_page.mjs", source_dir + "/quellora-core/assets/remote.html"},
      {.cwd = source_dir});
  auto r = run.finish(60s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out << r.err;
}

TEST(PhonePage, LogsInToTheNodeWithTheTokenOfItsLink) {
  quellora_test::ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto local = quellora_test::Client::open(node.control_port);
  ASSERT_TRUE(local);
  auto on = local->request(R"({"type":"set_remote","enabled":true})");
  ASSERT_TRUE(on);
  std::ifstream in(node.dir.path() + "/remote.json");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = saved.find("\"token\": \"");
  ASSERT_NE(at, std::string::npos);
  std::string token = saved.substr(at + 10, 32);
  // The links name the LAN addresses; the test stays on loopback with the same token.
  std::string url = "http://127.0.0.1:" + std::to_string(node.control_port) + "/remote#k=" + token;

  quellora_test::Child browser(
      {"/usr/bin/node", peers + "browser.mjs", "page", url, "en-US", "No sources on this PC yet"},
      {.cwd = source_dir});
  auto r = browser.finish(40s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No sources on this PC yet. Add them in the Quellora app."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("studio-a"), std::string::npos) << r.out;  // the name from `info`

  quellora_test::Child refused(
      {"/usr/bin/node", peers + "browser.mjs", "page", url.substr(0, url.size() - 4) + "0000",
       "id-ID", "this link is no longer valid"},
      {.cwd = source_dir});
  auto rr = refused.finish(40s);
  EXPECT_EQ(rr.code, 0) << rr.out << rr.err;
  // The core's own text, in the core's language (English), not the browser's.
  EXPECT_NE(rr.out.find("this link is no longer valid, or phone control is off."),
            std::string::npos)
      << rr.out;
}
