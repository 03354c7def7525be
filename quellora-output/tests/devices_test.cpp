/*
 * Tests how output devices are looked up, named and listed, using made-up entries instead of real
 * audio hardware. Lookup and naming work on entries directly, while listing goes through a fake
 * host whose answers each step sets beforehand. Expected names and order are fixed by the lists
 * built here.
 */
#include <gtest/gtest.h>

#include "quellora_output/audio.hpp"

namespace {

using namespace quellora_output::audio;

DeviceEntry dev(std::optional<std::string> desc, std::string full, bool out = true) {
  return {std::move(desc), std::move(full), out};
}

TEST(FindDevice, MatchesDescriptionOrFullTextFirstInOrder) {
  std::vector<DeviceEntry> list = {
      dev("Mic", "alsa_input.mic", false), dev(std::nullopt, "Speakers"),
      dev("Speakers", "alsa_output.a"),    dev("Speakers", "alsa_output.b"),
      dev("Headset", "bluez_sink.h"),
  };
  // The entry before it has "Speakers" as its full text, yet a matching description wins over it;
  // of the two described so, the first is taken.
  EXPECT_EQ(find_device(list, "Speakers")->full_text, "alsa_output.a");
  EXPECT_EQ(find_device(list, "bluez_sink.h")->full_text, "bluez_sink.h");
  EXPECT_FALSE(find_device(list, "Mic"));  // cannot output
  EXPECT_FALSE(find_device(list, "Nothing"));
}

TEST(DeviceName, FallsBackForDevicesWithoutDescription) {
  EXPECT_EQ(device_name(dev("Speakers", "x")), "Speakers");
  EXPECT_EQ(device_name(dev(std::nullopt, "x")), "device tanpa nama");
}

TEST(VirtualName, FindsTheWordsInAnyCase) {
  struct Case {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"BlackHole 2ch", true},
      {"CABLE Input (VB-Audio)", true},
      {"Quellora: OBS", true},
      {"My LOOPBACK", true},
      {"Soundflower (2ch)", true},
      {"Voicemeeter Input", true},
      {"SteelSeries Sonar", true},
      {"Built-in Speakers", false},
      {"BLAC\u212AHOLE", true},
      {"V\u0130RTUAL", false},
      {"", false},
  };
  // U+212A, the Kelvin sign, lowercases to a plain k and so matches. U+0130, the dotted capital I,
  // must not count as an i.
  for (auto& c : cases) EXPECT_EQ(is_virtual_name(c.name), c.is_virtual) << c.name;
}

// Both answers are plain fields, so a test can change them between calls on the same host.
struct FakeHost : Host {
  std::expected<std::vector<DeviceEntry>, std::string> list;
  std::optional<DeviceEntry> def;
  std::expected<std::vector<DeviceEntry>, std::string> devices() override { return list; }
  std::optional<DeviceEntry> default_device() override { return def; }
};

TEST(OutputDevices, MarksTheDefaultByNameAndSkipsInputs) {
  FakeHost h;
  h.list = std::vector<DeviceEntry>{dev("Speakers", "a"), dev("Mic", "m", false),
                                    dev("Speakers", "b"), dev(std::nullopt, "c")};
  h.def = dev("Speakers", "b");
  using List = std::vector<std::pair<std::string, bool>>;
  // Only the entry with full text "b" is the default, but names are compared, so both "Speakers"
  // are marked. The microphone is left out.
  EXPECT_EQ(output_devices(h),
            (List{{"Speakers", true}, {"Speakers", true}, {"device tanpa nama", false}}));
  h.def.reset();
  EXPECT_EQ(output_devices(h).front().second, false);
  // A host that fails to list its devices gives an empty list, not an error.
  h.list = std::unexpected(std::string("down"));
  EXPECT_TRUE(output_devices(h).empty());
}

}  // namespace
