/*
 * Feeds plain device lists to outputs::build and checks which entries it marks as virtual and what
 * it reports about the driver.
 */
#include "platform/outputs.hpp"

#include <gtest/gtest.h>

#include "quellora_text/text.hpp"

TEST(Outputs, VirtualMarkingAndFixedEntries) {
  auto out = quellora::outputs::build({{"Built-in Speakers", true},
                                       {"BlackHole 2ch", false},
                                       {"OBS Feed", false},
                                       {"obs feed", false}},
                                      {"OBS Feed"}, false);
  // The order of the input is kept, which the indexed checks below rely on.
  ASSERT_EQ(out.audio_devices.size(), 4u);
  EXPECT_FALSE(out.audio_devices[0].is_virtual);
  EXPECT_TRUE(out.audio_devices[0].default_);
  EXPECT_TRUE(out.audio_devices[1].is_virtual);   // a virtual word, any case
  EXPECT_TRUE(out.audio_devices[2].is_virtual);   // exactly a driver device name
  EXPECT_FALSE(out.audio_devices[3].is_virtual);  // the name must match exactly
  EXPECT_EQ(out.quellora_devices, std::vector<std::string>{"OBS Feed"});
  // A listed driver device does not imply an installed driver: the flag stays false here although
  // "OBS Feed" is in the list.
  EXPECT_FALSE(out.virtual_driver_installed);
  EXPECT_TRUE(out.can_create_virtual);
  ASSERT_EQ(out.video_kinds.size(), 1u);
  EXPECT_EQ(out.video_kinds[0].kind, "window");
  EXPECT_TRUE(out.video_kinds[0].available);
}

TEST(Outputs, WithoutTheDriverNothingVirtualIsListed) {
  auto out = quellora::outputs::build({}, {}, false);
  EXPECT_TRUE(out.audio_devices.empty());
  EXPECT_TRUE(out.quellora_devices.empty());
  // Creating a virtual device is offered even with no devices at all and no driver.
  EXPECT_TRUE(out.can_create_virtual);
}
