// Our stand-in for the platform objects and host clock, as the plug-in relies on them.

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "ffi.hpp"
#include "ffi/cf.hpp"
#include "ffi/cf_text.hpp"
#include "ffi/host_clock.hpp"

namespace quellora_hal::ffi {
namespace {

TEST(HalPlatformStrings, RoundTripUtf8AndMeasureInUtf16Units) {
  struct Case {
    std::string text;
    CFIndex utf16_length;
  };
  // Lengths count UTF-16 units, not bytes or characters. The emoji takes a surrogate pair, so with
  // the space and the x it makes 4. The last text is given an explicit size because the zero byte
  // inside it would otherwise end it after "a".
  const Case cases[] = {{"", 0},
                        {"Game", 4},
                        {"Spiel \u00FC\u20AC", 8},
                        {"\U0001F3AE x", 4},
                        {std::string("a\0b", 3), 3}};
  const CFIndex before = quellora_cf_live_objects();
  for (const auto& c : cases) {
    CFStringRef s = create_string(c.text);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    EXPECT_EQ(CFStringGetLength(s), c.utf16_length) << c.text;
    EXPECT_EQ(text(s), c.text);
    CFRelease(s);
  }
  EXPECT_EQ(quellora_cf_live_objects(), before);
}

TEST(HalPlatformStrings, RefuseMalformedUtf8) {
  // Each text breaks UTF-8 in its own way: a byte that never occurs, an overlong form, an encoded
  // surrogate, a sequence cut short, and a code point above U+10FFFF.
  for (const std::string bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_EQ(create_string(bad), nullptr);
  }
}

TEST(HalPlatformStrings, GetBytesConvertsWholeCharactersThatFit) {
  CFStringRef s = create_string("a\u00FC\U0001F3AE");  // 1 + 2 + 4 bytes; 1 + 1 + 2 units
  UInt8 buffer[8] = {};
  CFIndex used = 0;
  // The result counts UTF-16 units read, while used counts bytes written. With room for 4 bytes,
  // "a" and "ü" take 3 and the emoji is left out whole.
  EXPECT_EQ(CFStringGetBytes(s, {0, 4}, kCFStringEncodingUTF8, 0, false, buffer, 4, &used), 2);
  EXPECT_EQ(used, 3) << "the 4-byte character does not fit";
  EXPECT_EQ(CFStringGetBytes(s, {1, 1}, kCFStringEncodingUTF8, 0, false, buffer, 8, &used), 1);
  EXPECT_EQ(used, 2);
  // With no buffer the call only measures. Three units end in the middle of the emoji's pair, so
  // just the first two are converted.
  EXPECT_EQ(CFStringGetBytes(s, {0, 3}, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 2)
      << "a range that splits a surrogate pair stops before it";
  CFRelease(s);
}

TEST(HalPlatformArrays, RetainTheirElementsWithTypeCallbacks) {
  const CFIndex before = quellora_cf_live_objects();
  CFStringRef a = create_string("A");
  const void* values[] = {a, a};
  CFArrayRef retaining = CFArrayCreate(kCFAllocatorDefault, values, 2, &kCFTypeArrayCallBacks);
  CFArrayRef plain = CFArrayCreate(kCFAllocatorDefault, values, 2, nullptr);
  // One reference from creation and two from the retaining array, which holds the same string
  // twice. The array made without callbacks adds none.
  EXPECT_EQ(CFGetRetainCount(a), 3);
  // From here only the retaining array keeps the string alive, so the checks below may still use
  // it.
  CFRelease(a);
  EXPECT_EQ(CFArrayGetCount(retaining), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(retaining, 1), a);
  EXPECT_EQ(strings(retaining), (std::vector<std::string>{"A", "A"}));
  // Releasing the plain array must leave the count at 2, since it never took references of its
  // own.
  CFRelease(plain);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFRelease(retaining);
  EXPECT_EQ(quellora_cf_live_objects(), before);
}

TEST(HalPlatformArrays, StringsSkipsWhatIsNotText) {
  CFStringRef a = create_string("A");
  CFUUIDRef u = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, PLUGIN_TYPE_UUID);
  CFArrayRef inner = create_array({"inner"});
  const void* values[] = {u, a, inner};
  CFArrayRef mixed = CFArrayCreate(kCFAllocatorDefault, values, 3, &kCFTypeArrayCallBacks);
  // The nested array is skipped as a whole; the text inside it is not pulled out.
  EXPECT_EQ(strings(mixed), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(strings(a).empty());
  EXPECT_TRUE(strings(nullptr).empty());
  EXPECT_TRUE(same_uuid(CFUUIDGetUUIDBytes(u), PLUGIN_TYPE_UUID));
  EXPECT_NE(CFGetTypeID(u), CFArrayGetTypeID());
  // The mixed array holds its own references, so each of the four objects still needs the release
  // that matches its creation.
  for (CFTypeRef o : {static_cast<CFTypeRef>(mixed), static_cast<CFTypeRef>(inner),
                      static_cast<CFTypeRef>(a), static_cast<CFTypeRef>(u)}) {
    CFRelease(o);
  }
}

TEST(HalPlatformClock, CountsMonotonicNanoseconds) {
  // The struct keyword is needed because the function of the same name hides the type.
  struct mach_timebase_info info {};
  EXPECT_EQ(mach_timebase_info(&info), 0);
  EXPECT_EQ(info.numer, 1u);
  EXPECT_EQ(info.denom, 1u);
  // Read before the first tick count, so that count may not be smaller. This holds only if both
  // clocks start from the same point and count nanoseconds.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const auto first = mach_absolute_time();
  const auto second = mach_absolute_time();
  EXPECT_LE(first, second);
  const auto before =
      static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
  EXPECT_GE(first, before);
}

}  // namespace
}  // namespace quellora_hal::ffi
