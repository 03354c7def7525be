// Every property of the plug-in, a device and its streams, through the test host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "host/sound_server.hpp"

namespace quellora_hal::test {
namespace {

namespace sel = ffi::selector;
namespace st = ffi::status;
using driver::Value;
using U32s = std::vector<std::uint32_t>;
using Texts = std::vector<std::string>;

// One frame is 2 channels of 32 bits, so 8 bytes, and one frame per packet makes the packet 8
// bytes as well. Both streams report this record as their only format, and the setting test
// changes single fields of copies of it.
constexpr ffi::Asbd FORMAT = {48000.0, ffi::fourcc("lpcm"), 9, 8, 1, 8, 2, 32, 0};

// One expected row of an object's table. Rows leave out `settable` unless the property takes a new
// value, so a missing third entry is itself an expectation that gets checked.
struct Property {
  std::uint32_t selector;
  // The alternative held counts as much as the number: size_of picks the byte size by it, and two
  // variants holding different alternatives never compare equal. A rate must therefore be written
  // 48000.0, not 48000u.
  Value value;
  bool settable = false;
};

// With the devices A (slot 0) and B (slot 1), as answered for B and its streams.
const std::vector<Property> PLUGIN = {
    {sel::base_class, ffi::fourcc("aobj")},
    {sel::object_class, ffi::fourcc("aplg")},
    {sel::owner, 0u},
    {sel::manufacturer, std::string("Quellora")},
    {sel::name, std::string("Quellora Audio")},
    {sel::resource_bundle, std::string()},
    {sel::device_list, U32s{2, 5}},
    {sel::owned_objects, U32s{2, 5}},
    {sel::translate_uid, 0u},
    {sel::custom_property_info,
     std::vector<ffi::CustomPropertyInfo>{{ffi::fourcc("qudv"), ffi::fourcc("plst"), 0}}},
    {sel::device_names, Texts{"A", "B"}, true},
};

// Ids run in threes after the plug-in's 1: slot 0 has device 2 with streams 3 and 4, slot 1 has
// device 5 with streams 6 and 7. Hence owner 1, streams 6 and 7, and 5 as its own related device.
// The lists are those of the global scope.
const std::vector<Property> DEVICE = {
    {sel::base_class, ffi::fourcc("aobj")},
    {sel::object_class, ffi::fourcc("adev")},
    {sel::owner, 1u},
    {sel::name, std::string("B")},
    {sel::manufacturer, std::string("Quellora")},
    {sel::owned_objects, U32s{6, 7}},
    {sel::streams, U32s{6, 7}},
    {sel::control_list, U32s{}},
    {sel::device_uid, std::string("quellora:B")},
    {sel::model_uid, std::string("quellora:loopback")},
    {sel::configuration_application, std::string("com.apple.audio.AudioMIDISetup")},
    {sel::transport_type, ffi::fourcc("virt")},
    {sel::related_devices, U32s{5}},
    {sel::clock_domain, 0u},
    {sel::is_hidden, 0u},
    {sel::can_be_default, 1u},
    {sel::can_be_default_system, 0u},
    {sel::is_alive, 1u},
    {sel::is_running, 0u},
    {sel::latency, 0u},
    {sel::safety_offset, 0u},
    {sel::zero_time_stamp_period, 16384u},
    {sel::nominal_sample_rate, 48000.0},
    {sel::available_sample_rates, std::vector<ffi::ValueRange>{{48000.0, 48000.0}}},
    {sel::preferred_stereo_channels, U32s{1, 2}},
};

// The two streams of device 5 differ only in their direction, 1 for input and 0 for output. Both
// formats are marked settable although the only format listed as available is the current one; the
// setting test shows which writes succeed.
std::vector<Property> stream(bool input) {
  const std::vector<ffi::RangedDescription> formats = {{FORMAT, {48000.0, 48000.0}}};
  return {
      {sel::base_class, ffi::fourcc("aobj")},
      {sel::object_class, ffi::fourcc("astr")},
      {sel::owner, 5u},
      {sel::owned_objects, U32s{}},
      {sel::is_active, 1u},
      {sel::direction, input ? 1u : 0u},
      {sel::terminal_type, ffi::fourcc("line")},
      {sel::starting_channel, 1u},
      {sel::latency, 0u},
      {sel::physical_format, FORMAT, true},
      {sel::virtual_format, FORMAT, true},
      {sel::available_physical_formats, formats},
      {sel::available_virtual_formats, formats},
  };
}

// The byte sizes by kind: numbers 4 and 8, objects 8, records 40, lists per element.
std::uint32_t size_of(const Value& value) {
  // Indexed by the variant's alternative, so the order must follow the declaration of
  // driver::Value, and a new alternative needs an entry here or the lookup runs past the end. A
  // ranged description takes 56 bytes: the 40-byte format and a 16-byte range.
  static constexpr std::uint32_t element[] = {4, 8, 4, 8, 8, 40, 56, 16, 12};
  const auto i = value.index();
  const auto count = std::visit(
      []<class T>(const T& v) -> std::size_t {
        // Strings and string lists have a size() too, but each travels as a single 8-byte object
        // reference. Without the two exclusions "Quellora" would count as 8 elements and give 64
        // bytes instead of 8.
        if constexpr (requires { v.size(); } && !std::is_same_v<T, std::string> &&
                      !std::is_same_v<T, Texts>) {
          return v.size();
        } else {
          return 1;
        }
      },
      value);
  // U32s{2, 5} gives 4 * 2 = 8 bytes; an empty list such as the device's controls gives 0.
  return static_cast<std::uint32_t>(element[i] * count);
}

// Gives each test its own host with devices A and B. The helpers call the driver's function table
// directly and return the raw result, so a test can expect a refusal as easily as a success.
class HalProperties : public ::testing::Test {
 protected:
  // The order of the names fixes the ids used throughout: A becomes device 2 and B device 5. A
  // failure here is fatal, so the test body does not run against the wrong objects.
  void SetUp() override { ASSERT_EQ(server.set_device_names({"A", "B"}), st::ok); }

  bool has(ffi::ObjectId id, std::uint32_t selector, std::uint32_t scope = ffi::scope::global) {
    const auto where = address(selector, scope);
    return server.api().HasProperty(server.driver(), id, 0, &where) != 0;
  }
  // The answer is left in `out` as the driver wrote it, which lets the caller preset a value and
  // notice when nothing was written.
  OSStatus settable(ffi::ObjectId id, std::uint32_t selector, Boolean& out) {
    const auto where = address(selector);
    return server.api().IsPropertySettable(server.driver(), id, 0, &where, &out);
  }
  OSStatus set(ffi::ObjectId id, std::uint32_t selector, const void* data, std::uint32_t size) {
    const auto where = address(selector);
    return server.api().SetPropertyData(server.driver(), id, 0, &where, 0, nullptr, size, data);
  }
  // Asks the plug-in to translate a UID and returns the device id, 0 when no device matches. An
  // unmatched or unusable qualifier still has to end in st::ok; only the id tells the difference.
  std::uint32_t uidd(std::uint32_t qualifier_size, const void* qualifier) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(server.data(1, address(sel::translate_uid), 4, out, qualifier_size, qualifier),
              st::ok);
    // A start value other than 0 keeps a missing or wrongly sized answer from passing as "no such
    // device".
    std::uint32_t id = 0xFFFF;
    if (out.size() == 4) std::memcpy(&id, out.data(), 4);
    return id;
  }

  // Must stay declared before the server, which is built from it: members are constructed in this
  // order and destroyed in reverse, so the storage outlives its user.
  Storage storage;
  SoundServer server{storage};
};

// Checks the tables in both directions: each listed property must exist with the right size, value
// and settable flag, and each selector known from another table but absent from this one must be
// refused.
TEST_F(HalProperties, EveryObjectAnswersExactlyItsTable) {
  const struct {
    const char* what;
    ffi::ObjectId id;
    std::vector<Property> table;
  } objects[] = {{"plug-in", 1, PLUGIN},
                 {"device", 5, DEVICE},
                 {"input stream", 6, stream(true)},
                 {"output stream", 7, stream(false)}};
  // The two seeds appear in no table, so they must be unknown to all four objects. The set also
  // merges selectors that several tables share, such as the owner.
  std::set<std::uint32_t> every_selector = {ffi::fourcc("abcd"), 0};
  for (const auto& object : objects) {
    for (const auto& p : object.table) every_selector.insert(p.selector);
  }

  // Taken before the first query, so a reference kept by any read in the loops shows up as a
  // higher count at the end.
  const CFIndex live = quellora_cf_live_objects();
  for (const auto& object : objects) {
    for (const auto& p : object.table) {
      // Shows the selector's four bytes in memory order, so on a little-endian machine the code
      // can appear reversed in a failure message.
      SCOPED_TRACE(std::string(object.what) + " " +
                   std::string(reinterpret_cast<const char*>(&p.selector), 4));
      EXPECT_TRUE(has(object.id, p.selector));
      std::uint32_t size = 0;
      const auto where = address(p.selector);
      EXPECT_EQ(server.api().GetPropertyDataSize(server.driver(), object.id, 0, &where, 0, nullptr,
                                                 &size),
                st::ok);
      EXPECT_EQ(size, size_of(p.value));
      EXPECT_EQ(server.read(object.id, where, p.value), p.value);
      // 2 is neither answer, so the comparison below fails if the driver returns ok without
      // writing the flag. It also demands exactly 1 for true, not just a non-zero value.
      Boolean can_set = 2;
      EXPECT_EQ(settable(object.id, p.selector, can_set), st::ok);
      EXPECT_EQ(can_set, p.settable);
    }
    for (const auto selector : every_selector) {
      const bool listed = std::any_of(object.table.begin(), object.table.end(),
                                      [&](const Property& p) { return p.selector == selector; });
      if (listed) continue;
      EXPECT_FALSE(has(object.id, selector)) << object.what;
      std::vector<std::uint8_t> out;
      // 64 bytes would hold the largest value in the tables, 56 bytes, so the refusal cannot come
      // from a short buffer.
      EXPECT_EQ(server.data(object.id, address(selector), 64, out), st::unknown_property);
      Boolean can_set = 0;
      EXPECT_EQ(settable(object.id, selector, can_set), st::unknown_property);
    }
  }
  // The texts and arrays handed over were all released by the host again.
  EXPECT_EQ(quellora_cf_live_objects(), live);
}

TEST_F(HalProperties, StreamsAndOwnedObjectsFollowTheScope) {
  for (const auto selector : {sel::streams, sel::owned_objects}) {
    EXPECT_EQ(server.u32s(5, selector, ffi::scope::input), (U32s{6}));
    EXPECT_EQ(server.u32s(5, selector, ffi::scope::output), (U32s{7}));
    // A scope that is neither input nor output acts like the global one and yields both streams.
    EXPECT_EQ(server.u32s(5, selector, ffi::fourcc("wxyz")), (U32s{6, 7}));
    EXPECT_EQ(server.u32s(2, selector, ffi::scope::input), (U32s{3}));
  }
  // The plug-in's objects are devices, which belong to no direction, so the scope does not filter
  // them.
  EXPECT_EQ(server.u32s(1, sel::owned_objects, ffi::scope::input), (U32s{2, 5}));
  EXPECT_EQ(server.u32s(6, sel::owned_objects, ffi::scope::input), (U32s{}));
}

TEST_F(HalProperties, OnlyObjectsOfActiveSlotsExist) {
  // With three ids per slot, 8 to 10 would be the unused slot 2, 95 and 97 the device and output
  // stream of slot 31, and 98 the device of slot 32. The largest value catches arithmetic that
  // wraps around.
  for (const ffi::ObjectId id : {0u, 8u, 9u, 10u, 95u, 97u, 98u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(has(id, sel::object_class)) << id;
    std::vector<std::uint8_t> out;
    EXPECT_EQ(server.data(id, address(sel::object_class), 4, out), st::bad_object) << id;
    Boolean flag = 0;
    EXPECT_EQ(settable(id, sel::object_class, flag), st::bad_object) << id;
    // This property is not settable and one byte is too short for it, yet the answer must be about
    // the object: the id is judged before the selector and the size.
    EXPECT_EQ(set(id, sel::object_class, &flag, 1), st::bad_object) << id;
  }
}

// Each call leaves out one pointer while the others are valid, so every null check is proved
// separately. HasProperty has no status to return and answers false instead.
TEST_F(HalProperties, NullPointersAreRefused) {
  const auto& api = server.api();
  const auto d = server.driver();
  const auto where = address(sel::name);
  std::uint32_t size = 0;
  std::uint8_t buffer[8];
  Boolean flag = 0;
  EXPECT_FALSE(api.HasProperty(d, 1, 0, nullptr));
  EXPECT_EQ(api.IsPropertySettable(d, 1, 0, nullptr, &flag), st::illegal_operation);
  EXPECT_EQ(api.IsPropertySettable(d, 1, 0, &where, nullptr), st::illegal_operation);
  EXPECT_EQ(api.GetPropertyDataSize(d, 1, 0, nullptr, 0, nullptr, &size), st::illegal_operation);
  EXPECT_EQ(api.GetPropertyDataSize(d, 1, 0, &where, 0, nullptr, nullptr), st::illegal_operation);
  EXPECT_EQ(api.GetPropertyData(d, 1, 0, nullptr, 0, nullptr, 8, &size, buffer),
            st::illegal_operation);
  EXPECT_EQ(api.GetPropertyData(d, 1, 0, &where, 0, nullptr, 8, nullptr, buffer),
            st::illegal_operation);
  EXPECT_EQ(api.GetPropertyData(d, 1, 0, &where, 0, nullptr, 8, &size, nullptr),
            st::illegal_operation);
  EXPECT_EQ(api.SetPropertyData(d, 1, 0, nullptr, 0, nullptr, 8, buffer), st::illegal_operation);
  // The object check comes first.
  EXPECT_EQ(api.GetPropertyData(d, 0, 0, nullptr, 0, nullptr, 8, nullptr, nullptr), st::bad_object);
}

TEST_F(HalProperties, BuffersTooSmallCutListsAndRefuseTheRest) {
  ASSERT_EQ(server.set_device_names({"A", "B", "C"}), st::ok);
  struct Case {
    ffi::ObjectId id;
    std::uint32_t selector;
    std::uint32_t capacity;
    OSStatus status;
    std::uint32_t written;
  };
  // A list is cut to whole elements: 7 bytes hold 7 / 4 = 1 id, so 4 bytes are written, and 2
  // bytes hold none, which is still ok. Anything else needs its full size. The device names count
  // as a single value, because they travel as one array reference.
  const Case cases[] = {
      {1, sel::device_list, 12, st::ok, 12},
      {1, sel::device_list, 4, st::ok, 4},
      {1, sel::device_list, 7, st::ok, 4},
      {1, sel::device_list, 2, st::ok, 0},
      {1, sel::device_list, 100, st::ok, 12},
      {5, sel::name, 4, st::bad_property_size, 0},
      {1, sel::device_names, 7, st::bad_property_size, 0},
      {5, sel::object_class, 3, st::bad_property_size, 0},
      {5, sel::nominal_sample_rate, 7, st::bad_property_size, 0},
      {6, sel::virtual_format, 39, st::bad_property_size, 0},
      {6, sel::virtual_format, 40, st::ok, 40},
      {6, sel::available_virtual_formats, 55, st::ok, 0},
      {5, sel::available_sample_rates, 31, st::ok, 16},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(server.data(c.id, address(c.selector), c.capacity, out), c.status)
        << c.id << " " << c.capacity;
    EXPECT_EQ(out.size(), c.written) << c.id << " " << c.capacity;
  }
  // A cut list must keep its front: the one id that fits is device 2, least significant byte
  // first.
  std::vector<std::uint8_t> first;
  server.data(1, address(sel::device_list), 4, first);
  EXPECT_EQ(first, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(HalProperties, TranslatesAUidToItsDevice) {
  const auto b = cf_string("quellora:B");
  const auto other_case = cf_string("quellora:b");
  const auto bare = cf_string("B");
  const auto not_text = cf_array({b.get()});
  const CFTypeRef null_ref = nullptr;
  // The qualifier is the address of a reference, not the reference itself, hence 8 bytes. Keeping
  // the references in one array also leaves 16 readable bytes behind &refs[0] for the longer
  // qualifier.
  const CFTypeRef refs[] = {b.get(), other_case.get(), bare.get(), not_text.get()};
  EXPECT_EQ(uidd(8, &refs[0]), 5u);
  EXPECT_EQ(uidd(16, &refs[0]), 5u) << "a longer qualifier is read as well";
  EXPECT_EQ(uidd(7, &refs[0]), 0u) << "fewer than 8 bytes";
  EXPECT_EQ(uidd(8, nullptr), 0u);
  // Unlike the line above, the qualifier is present here and the reference stored in it is null.
  EXPECT_EQ(uidd(8, &null_ref), 0u);
  EXPECT_EQ(uidd(8, &refs[1]), 0u) << "letter case counts";
  EXPECT_EQ(uidd(8, &refs[2]), 0u) << "the name is not the UID";
  EXPECT_EQ(uidd(8, &refs[3]), 0u) << "not a string";
  // Only active slots answer, though a released slot keeps its name.
  ASSERT_EQ(server.set_device_names({"A"}), st::ok);
  EXPECT_EQ(uidd(8, &refs[0]), 0u);
}

// A qualifier means something only for the UID translation; any other property ignores
// whatever bytes come with it.
TEST_F(HalProperties, OnlyTheUidTranslationReadsItsQualifier) {
  // Read as an object reference, these bytes would be a meaningless address, so a property that
  // looked at its qualifier would likely crash rather than pass.
  const std::uint8_t junk[8] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  std::vector<std::uint8_t> out;
  EXPECT_EQ(server.data(2, address(sel::nominal_sample_rate), 8, out, sizeof junk, junk), st::ok);
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(server.data(1, address(sel::device_list), 8, out, sizeof junk, junk), st::ok);
  std::uint32_t size = 0;
  const auto where = address(sel::nominal_sample_rate);
  EXPECT_EQ(
      server.api().GetPropertyDataSize(server.driver(), 2, 0, &where, sizeof junk, junk, &size),
      st::ok);
  EXPECT_EQ(size, 8u);
}

TEST_F(HalProperties, SettingAnythingButTheNameListAndTheFixedFormatIsRefused) {
  // Each altered copy differs from the fixed format in one field, so a refusal can have only that
  // cause.
  ffi::Asbd other_rate = FORMAT;
  other_rate.mSampleRate = 44100.0;
  ffi::Asbd mono = FORMAT;
  mono.mChannelsPerFrame = 1;
  const CFTypeRef null_ref = nullptr;
  const auto text = cf_string("A");
  const CFTypeRef text_ref = text.get();
  std::uint32_t number = 1;
  struct Case {
    const char* what;
    ffi::ObjectId id;
    std::uint32_t selector;
    const void* data;
    std::uint32_t size;
    OSStatus status;
  };
  // The expected status tells the refusals apart: a property the object lacks is unknown, one it
  // has but keeps fixed is an unsupported operation. The sample rate case passes the first 8 bytes
  // of FORMAT, which are 48000.0, so even writing the current value is refused.
  const Case cases[] = {
      {"fixed format", 6, sel::virtual_format, &FORMAT, 40, st::ok},
      {"fixed physical format", 7, sel::physical_format, &FORMAT, 40, st::ok},
      {"44.1 kHz", 6, sel::virtual_format, &other_rate, 40, st::unsupported_format},
      {"mono", 7, sel::physical_format, &mono, 40, st::unsupported_format},
      {"39 bytes", 6, sel::virtual_format, &FORMAT, 39, st::bad_property_size},
      {"no format", 6, sel::virtual_format, nullptr, 40, st::illegal_operation},
      {"stream property", 6, sel::is_active, &number, 4, st::unsupported_operation},
      {"stream without it", 6, sel::name, &number, 4, st::unknown_property},
      {"device name", 5, sel::name, &text_ref, 8, st::unsupported_operation},
      {"device sample rate", 5, sel::nominal_sample_rate, &FORMAT, 8, st::unsupported_operation},
      {"plug-in name", 1, sel::name, &text_ref, 8, st::unsupported_operation},
      {"plug-in without it", 1, sel::streams, &number, 4, st::unknown_property},
      {"names without data", 1, sel::device_names, nullptr, 8, st::illegal_operation},
      {"names in 4 bytes", 1, sel::device_names, &text_ref, 4, st::bad_property_size},
      {"null names", 1, sel::device_names, &null_ref, 8, st::illegal_operation},
      {"names not an array", 1, sel::device_names, &text_ref, 8, st::illegal_operation},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.id, c.selector, c.data, c.size), c.status) << c.what;
  // The failed writes must leave no partial effect on the names, and the accepted format writes
  // must leave the format as it was.
  EXPECT_EQ(server.device_names(), (Texts{"A", "B"})) << "nothing changed";
  EXPECT_EQ(server.read(6, address(sel::virtual_format), FORMAT), Value(FORMAT));
}

}  // namespace
}  // namespace quellora_hal::test
