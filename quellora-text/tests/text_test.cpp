/*
 * Checks that the language flag starts as English, decides which of two texts is picked and is
 * shared between threads; each test leaves it at English for the next.
 */
#include "quellora_text/text.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using quellora_text::english;
using quellora_text::pick;
using quellora_text::set_english;

TEST(LanguageSwitch, StartsEnglishAndFollowsEveryChange) {
  EXPECT_TRUE(english());
  EXPECT_EQ(pick("Stopped", "Berhenti"), "Stopped");
  set_english(false);
  EXPECT_FALSE(english());
  EXPECT_EQ(pick("Stopped", "Berhenti"), "Berhenti");
  set_english(true);
  EXPECT_TRUE(english());
}

TEST(LanguageSwitch, IsOneFlagForTheWholeProcess) {
  std::thread([] { set_english(false); }).join();
  EXPECT_FALSE(english());
  set_english(true);
}

}  // namespace
