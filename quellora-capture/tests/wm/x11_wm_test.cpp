// Window listing and capture under a real window manager (openbox): managed windows carry
// properties a bare X server never sets, some of them present but empty. This test is not
// labelled e2e, so the sanitizer build runs it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "quellora_capture/video.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"
#include "quellora_test/xvfb.hpp"
#include "support/window.hpp"

namespace {

using namespace quellora_capture;
using namespace quellora_capture::mac::video;
using namespace std::chrono_literals;

TEST(X11UnderAWindowManager, ListsAndCapturesAManagedWindow) {
  quellora_test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  // openbox with a home of its own (parallel tests never share its files) starts our window
  // once it manages the screen; the window prints its id on openbox's output.
  quellora_test::TempDir home{"quellora-openbox"};
  const std::string window = std::string("'") + QUELLORA_TEST_WINDOW + "' 'Managed Game' 320 240";
  quellora_test::Child wm({"openbox", "--sm-disable", "--startup", window},
                          {.env = {{"HOME", home.path()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}}});
  quellora_test::TestWindow game;
  while (game.id == 0) {
    const auto line = wm.line(30s);
    if (!line) break;
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos)
      game.id = static_cast<std::uint32_t>(std::stoul(*line));
  }
  ASSERT_NE(game.id, 0u) << wm.err_so_far();
  // Managed: the window manager has set its state property (an empty list) on it.
  ASSERT_TRUE(quellora_test::eventually(
      [&] {
        return quellora_test::output_of({"xprop", "-id", std::to_string(game.id), "_NET_WM_STATE"})
                   .find("_NET_WM_STATE(ATOM)") != std::string::npos;
      },
      30s))
      << wm.err_so_far();

  // The manager lists its clients once it has framed and mapped them.
  const auto listed = [&] {
    auto list = windows();
    EXPECT_TRUE(list.has_value()) << list.error();
    return list && std::ranges::any_of(*list, [&](const MacWindow& w) {
             return w.title == "Managed Game" && w.id == game.id;
           });
  };
  ASSERT_TRUE(quellora_test::eventually(listed, 30s));

  std::atomic<int> frames{0};
  auto cap =
      VideoCapture::start(game.id, 30, [&](const PixelBufferRef&, std::int64_t) { ++frames; });
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_TRUE(quellora_test::eventually([&] { return frames.load() >= 5; }, 10s));
  cap->reset();
}

}  // namespace
