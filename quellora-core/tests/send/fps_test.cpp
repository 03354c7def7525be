/*
 * Checks that starting an FPS test on this platform deletes the previous result, fails, and keeps
 * the error and process name in the state.
 */
#include "send/fps.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "quellora_text/text.hpp"

namespace {

TEST(FpsTest, StartAlwaysRefusesHereAndRemovesTheOldResult) {
  quellora_text::set_english(true);
  // The process id keeps parallel runs out of each other's directory.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("fps-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "fps-test.csv") << "old";
  quellora::fps::FpsTest t(dir);
  EXPECT_EQ(t.start("game.exe").error(), "the FPS test only runs on Windows");
  EXPECT_FALSE(std::filesystem::exists(dir / "fps-test.csv"));
  EXPECT_EQ(t.start("game.exe").error(), "the FPS test only runs on Windows");
  const auto st = t.state();
  EXPECT_EQ(st.phase, quellora_protocol::FpsPhase::failed);
  EXPECT_EQ(st.process, "game.exe");
  EXPECT_EQ(st.error, "the FPS test only runs on Windows");
  EXPECT_EQ(t.mark("lap").error(), "no FPS test is recording");
  // The text is chosen at each call, so the same object now answers in the other language.
  quellora_text::set_english(false);
  EXPECT_EQ(t.start("x").error(), "uji FPS hanya ada di Windows");
  quellora_text::set_english(true);
  std::filesystem::remove_all(dir);
}

}  // namespace
