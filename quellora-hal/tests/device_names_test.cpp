/*
 * Checks how a raw list of names is cleaned and how the names are then spread over a table of
 * slots. The slot a name gets depends on which slots were named before, so the table tests feed
 * the result of one call into the next.
 */
#include "quellora_hal/device_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellora_hal::device_names {
namespace {

using Names = std::vector<std::string>;

// The names are distinct and free of white space, so clean can change such a list only by cutting
// it.
Names numbered(int first, int count) {
  Names names;
  for (int i = first; i < first + count; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

TEST(HalDeviceNamesClean, TrimsDropsAndCaps) {
  struct Case {
    const char* what;
    Names in;
    Names out;
  };
  const Case cases[] = {
      {"blank, repeated and empty names", {"A", " A ", "", "B"}, {"A", "B"}},
      {"white space only", {" \t\n\r\v\f"}, {}},
      {"Unicode white space",
       {"\u00A0A\u2003", "\u3000B\u2029", "\u0085C\u1680", "\u202FD\u205F"},
       {"A", "B", "C", "D"}},
      {"inner white space stays", {"  Game  Audio  "}, {"Game  Audio"}},
      {"zero-width and byte-order marks are not white space",
       {"\u200BA", "\uFEFFB"},
       {"\u200BA", "\uFEFFB"}},
      {"byte for byte: letter case and normal forms differ",
       {"a", "A", "\u00E9", "e\u0301", "a"},
       {"a", "A", "\u00E9", "e\u0301"}},
      {"bytes that are not UTF-8 are kept, never trimmed",
       {"\xA0x\xC2", " \xFF "},
       {"\xA0x\xC2", "\xFF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.what;
}

TEST(HalDeviceNamesClean, CapCountsCleanedNames) {
  // Two blanks come first and each name comes twice. If the cap of 32 counted raw entries, the
  // result would end at n14 instead of n31.
  Names in = {"", "  "};
  for (const auto& n : numbered(0, 32)) {
    in.push_back(n);
    in.push_back(n);
  }
  in.push_back("n32");
  EXPECT_EQ(clean(in), numbered(0, 32));
  EXPECT_EQ(clean(numbered(0, 40)), numbered(0, 32));
}

// Sequences of lists applied to one table, with the slot of every name afterwards.
TEST(HalDeviceNamesPlace, GivesSlotsAndReusesThemLast) {
  std::vector<Slot> slots;
  const auto apply = [&](const Names& wanted) { slots = place(slots, wanted); };

  apply({"A", " A ", "", "B"});
  ASSERT_EQ(slots.size(), MAX_DEVICES);
  EXPECT_EQ(slots[0], (Slot{"A", true}));
  EXPECT_EQ(slots[1], (Slot{"B", true}));
  EXPECT_EQ(active_names(slots), (Names{"A", "B"}));

  // A leaves (its slot remembers it); C takes a never-named slot, not A's.
  apply({"B", "C"});
  EXPECT_EQ(slots[0], (Slot{"A", false}));
  EXPECT_EQ(slots[1], (Slot{"B", true}));
  EXPECT_EQ(slots[2], (Slot{"C", true}));

  // A comes back, but into the first never-named slot.
  apply({"B", "C", "A"});
  EXPECT_EQ(slots[0], (Slot{"A", false}));
  EXPECT_EQ(slots[3], (Slot{"A", true}));
  EXPECT_EQ(active_names(slots), (Names{"B", "C", "A"}));

  // An empty list releases every slot, but the slots keep their old names.
  apply({});
  EXPECT_TRUE(active_names(slots).empty());
  EXPECT_EQ(slots[1], (Slot{"B", false}));
}

TEST(HalDeviceNamesPlace, ReusesReleasedSlotsOnceAllWereNamed) {
  // The 33rd name finds no room and is dropped, and no slot is left unnamed.
  auto slots = place({}, numbered(0, 33));
  EXPECT_EQ(active_names(slots), numbered(0, 32));

  // Every slot has been named: new names take the released slots, first one first.
  Names wanted = numbered(0, 32);
  // The higher index goes first, since erasing index 2 would move n7 to index 6.
  wanted.erase(wanted.begin() + 7);
  wanted.erase(wanted.begin() + 2);
  wanted.push_back("X");
  wanted.push_back("Y");
  slots = place(slots, wanted);
  EXPECT_EQ(slots[2], (Slot{"X", true}));
  EXPECT_EQ(slots[7], (Slot{"Y", true}));
  // n3 has moved up to index 2 of the list, yet it keeps slot 3.
  EXPECT_EQ(slots[3], (Slot{"n3", true}));
}

TEST(HalDeviceNamesPlace, PadsOrCutsTheTable) {
  // Padding adds never-named slots, and the first of them is preferred to slot 0, which remembers
  // a name.
  EXPECT_EQ(place({Slot{"old", false}}, {"new"})[1], (Slot{"new", true}));
  std::vector<Slot> long_table(40, Slot{"x", false});
  long_table[35] = Slot{"kept?", true};
  // Slot 35 is cut off, so its name counts as new. All the slots that remain carry the name x and
  // are released, so it takes the first.
  const auto slots = place(long_table, {"kept?"});
  ASSERT_EQ(slots.size(), MAX_DEVICES);
  EXPECT_EQ(slots[0], (Slot{"kept?", true}));
}

}  // namespace
}  // namespace quellora_hal::device_names
