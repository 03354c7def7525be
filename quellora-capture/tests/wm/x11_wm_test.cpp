// Window listing and capture under a real window manager (openbox): managed windows carry
// properties a bare X server never sets, some of them present but empty. This test is not
// labelled e2e, so the sanitizer build runs it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "quellora_capture/video.hpp"
#include "quellora_test/process.hpp"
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
  quellora_test::Child wm({"openbox", "--sm-disable"}, {.out = quellora_test::Stream::discard,
                                                        .err = quellora_test::Stream::discard});
  // openbox owns the screen's manager selection once it runs.
  ASSERT_TRUE(quellora_test::eventually(
      [] {
        return quellora_test::output_of({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                   .find("window id") != std::string::npos;
      },
      10s));
  auto game = quellora_test::open_test_window({"Managed Game", "320", "240"});
  ASSERT_NE(game.id, 0u);
  // Managed: the window manager has set its state property (an empty list) on it.
  ASSERT_TRUE(quellora_test::eventually(
      [&] {
        return quellora_test::output_of({"xprop", "-id", std::to_string(game.id), "_NET_WM_STATE"})
                   .find("_NET_WM_STATE(ATOM)") != std::string::npos;
      },
      10s));

  // The manager lists its clients once it has framed and mapped them.
  const auto listed = [&] {
    auto list = windows();
    EXPECT_TRUE(list.has_value()) << list.error();
    return list && std::ranges::any_of(*list, [&](const MacWindow& w) {
             return w.title == "Managed Game" && w.id == game.id;
           });
  };
  ASSERT_TRUE(quellora_test::eventually(listed, 10s));

  std::atomic<int> frames{0};
  auto cap =
      VideoCapture::start(game.id, 30, [&](const PixelBufferRef&, std::int64_t) { ++frames; });
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_TRUE(quellora_test::eventually([&] { return frames.load() >= 5; }, 10s));
  cap->reset();
}

}  // namespace
