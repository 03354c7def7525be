/*
 * Checks how build_sources turns the capture lists into protocol structs, and that the three
 * sending-side commands refuse with a fixed message on this platform.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>

namespace video = quellora_capture::mac::video;
namespace audio = quellora_capture::mac::audio;

TEST(Platform, SourcesFromTheCaptureLists) {
  std::vector<video::MacWindow> windows{{"Game", "game.exe", 42, 1001}, {"Chat", "chat", 7, 1002}};
  auto s = quellora::platform::build_sources(
      windows, {{"music", 1003, true}},
      {{"Speakers", "alsa.out", true, true}, {"Speakers", "alsa.in", false, false}});
  ASSERT_EQ(s.windows.size(), 2u);
  // The id moves to the front: {"Game", "game.exe", 42, 1001} becomes {42, "Game", "game.exe",
  // 1001, false}.
  EXPECT_EQ(s.windows[0], (quellora_protocol::WindowSource{42, "Game", "game.exe", 1001, false}));
  EXPECT_EQ(s.windows[1].id, 7u);
  ASSERT_EQ(s.audio_apps.size(), 1u);
  EXPECT_EQ(s.audio_apps[0], (quellora_protocol::AudioApp{1003, "music", true}));
  ASSERT_EQ(s.audio_devices.size(), 2u);
  EXPECT_EQ(s.audio_devices[0],
            (quellora_protocol::AudioDevice{"alsa.out", "Speakers", true, true}));
  EXPECT_FALSE(s.audio_devices[1].output);
  EXPECT_FALSE(s.foreground);
}

TEST(Platform, FailedWindowListGivesNoWindowsAndIsPrinted) {
  testing::internal::CaptureStderr();
  auto s = quellora::platform::build_sources(std::unexpected(std::string("no display")), {}, {});
  // The error ends here as one printed line. The caller gets an ordinary result with an empty
  // window list, not a failure.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sumber : no display\n");
  EXPECT_TRUE(s.windows.empty());
}

TEST(Platform, SendingSideToolsAnswerWindowsOnly) {
  for (auto r : {quellora::platform::capture_test(), quellora::platform::encode(),
                 quellora::platform::audio_test()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "perintah ini hanya ada di Windows (sisi PC gaming).");
  }
}
