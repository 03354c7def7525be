// The property table and the five property operations.

#include "driver/properties.hpp"

#include <cstring>
#include <type_traits>

#include "driver/entry_points.hpp"
#include "driver/names.hpp"
#include "ffi/cf_text.hpp"

namespace quellora_hal::driver {
namespace {

namespace sel = ffi::selector;
namespace st = ffi::status;
using U32s = std::vector<std::uint32_t>;

// A device named "Desk" has the UID "quellora:Desk". The UID follows the name and not the slot, so
// a device that returns in another slot keeps it.
const std::string UID_PREFIX = "quellora:";

// Answers both the device list and the plug-in's owned objects. Streams are left out, as they are
// owned by their devices.
U32s device_ids() {
  U32s ids;
  for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
    if (slot(s).active.load(std::memory_order_acquire)) ids.push_back(device_id(s));
  }
  return ids;
}

// The device whose UID is the qualifier text, 0 (no object) when none is.
std::uint32_t translate_uid(const std::optional<std::string>& uid) {
  // A missing qualifier still yields a value, so HasProperty, which passes none, reports the
  // translation property as present.
  if (!uid) return 0;
  for (std::uint32_t s = 0; s < SLOT_COUNT; ++s) {
    // A released slot may keep its last name, so without this test the UID of a device that is
    // gone could still be found.
    if (!slot(s).active.load(std::memory_order_acquire)) continue;
    // give_name writes the name under the same lock, so the comparison never sees a half-written
    // string.
    std::lock_guard lock(slot(s).name_lock);
    if (UID_PREFIX + slot(s).name == *uid) return device_id(s);
  }
  return 0;
}

// The C++ type of each answer matters as much as its value: size_of and write_value choose the
// byte size and the way of copying from it. That is why plain numbers are spelled std::uint32_t{0}
// rather than 0.
std::expected<Value, ffi::OSStatus> plugin_property(std::uint32_t selector,
                                                    const std::optional<std::string>& qualifier) {
  switch (selector) {
    case sel::base_class:
      return ffi::class_id::object;
    case sel::object_class:
      return ffi::class_id::plugin;
    // The plug-in is the root of the object tree, so its owner is 0, no object.
    case sel::owner:
      return std::uint32_t{0};
    case sel::manufacturer:
      return std::string("Quellora");
    case sel::name:
      return std::string("Quellora Audio");
    case sel::resource_bundle:
      return std::string();
    case sel::device_list:
    case sel::owned_objects:
      return device_ids();
    case sel::translate_uid:
      return translate_uid(qualifier);
    // Tells the host that the name list travels as a property list object and takes no qualifier.
    case sel::custom_property_info:
      return std::vector<ffi::CustomPropertyInfo>{
          {sel::device_names, ffi::CUSTOM_DATA_PROPERTY_LIST, ffi::CUSTOM_DATA_NONE}};
    case sel::device_names:
      return names();
    default:
      return std::unexpected(st::unknown_property);
  }
}

// The scope only affects which streams are listed; every other selector gives the same answer in
// any scope.
std::expected<Value, ffi::OSStatus> device_property(std::uint32_t s, std::uint32_t selector,
                                                    std::uint32_t scope) {
  const std::uint32_t device = device_id(s);
  switch (selector) {
    case sel::base_class:
      return ffi::class_id::object;
    case sel::object_class:
      return ffi::class_id::device;
    case sel::owner:
      return PLUGIN_ID;
    case sel::name:
      return slot(s).read_name();
    case sel::manufacturer:
      return std::string("Quellora");
    case sel::owned_objects:
    case sel::streams:
      // For slot 1 the input scope lists id 6 and the output scope id 7; any other scope lists
      // both, input first.
      if (scope == ffi::scope::input) return U32s{input_stream_id(s)};
      if (scope == ffi::scope::output) return U32s{output_stream_id(s)};
      return U32s{input_stream_id(s), output_stream_id(s)};
    case sel::control_list:
      return U32s{};
    // Must be built just as translate_uid builds it, or a UID read here would not lead back to the
    // device.
    case sel::device_uid:
      return UID_PREFIX + slot(s).read_name();
    case sel::model_uid:
      return std::string("quellora:loopback");
    case sel::configuration_application:
      return std::string("com.apple.audio.AudioMIDISetup");
    case sel::transport_type:
      return ffi::TRANSPORT_VIRTUAL;
    case sel::related_devices:
      return U32s{device};
    case sel::clock_domain:
    case sel::is_hidden:
    case sel::can_be_default_system:
    case sel::latency:
    case sel::safety_offset:
      return std::uint32_t{0};
    case sel::can_be_default:
    case sel::is_alive:
      return std::uint32_t{1};
    // Derived from the start count, so the device runs until each counted StartIO has been matched
    // by a StopIO.
    case sel::is_running:
      return std::uint32_t{slot(s).io_count.load(std::memory_order_acquire) > 0 ? 1u : 0u};
    // The same constant spaces the stamps in zero_time_stamp; the host must be told the spacing
    // actually used.
    case sel::zero_time_stamp_period:
      return ZERO_TIME_STAMP_PERIOD;
    case sel::nominal_sample_rate:
      return SAMPLE_RATE;
    // A range with equal ends offers a single fixed rate.
    case sel::available_sample_rates:
      return std::vector<ffi::ValueRange>{{SAMPLE_RATE, SAMPLE_RATE}};
    // Channel numbers count from 1.
    case sel::preferred_stereo_channels:
      return U32s{1, 2};
    default:
      return std::unexpected(st::unknown_property);
  }
}

std::expected<Value, ffi::OSStatus> stream_property(std::uint32_t s, bool input,
                                                    std::uint32_t selector) {
  switch (selector) {
    case sel::base_class:
      return ffi::class_id::object;
    case sel::object_class:
      return ffi::class_id::stream;
    case sel::owner:
      return device_id(s);
    case sel::owned_objects:
      return U32s{};
    case sel::is_active:
    case sel::starting_channel:
      return std::uint32_t{1};
    // 1 marks an input stream, which clients record from, and 0 an output stream, which they play
    // to.
    case sel::direction:
      return std::uint32_t{input ? 1u : 0u};
    case sel::terminal_type:
      return ffi::TERMINAL_LINE;
    case sel::latency:
      return std::uint32_t{0};
    // Both formats are the one constant FORMAT, the only one SetPropertyData accepts.
    case sel::physical_format:
    case sel::virtual_format:
      return FORMAT;
    case sel::available_physical_formats:
    case sel::available_virtual_formats:
      return std::vector<ffi::RangedDescription>{{FORMAT, {SAMPLE_RATE, SAMPLE_RATE}}};
    default:
      return std::unexpected(st::unknown_property);
  }
}

// Joins several lambdas into one visitor. On an equally good match a non-template overload beats a
// template, so strings and string lists reach their own lambdas and not the generic ones.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Must agree with what write_value writes when there is room enough. Strings and string lists
// count as 8 bytes, the size of the object reference, whatever their length.
std::uint32_t size_of(const Value& value) {
  return std::visit(Overloaded{[](const std::string&) { return std::uint32_t{8}; },
                               [](const std::vector<std::string>&) { return std::uint32_t{8}; },
                               []<class T>(const std::vector<T>& list) {
                                 // Three device ids take 3 * 4 = 12 bytes; an empty list takes 0.
                                 return static_cast<std::uint32_t>(sizeof(T) * list.size());
                               },
                               []<class T>(const T&) { return std::uint32_t{sizeof(T)}; }},
                    value);
}

// Hands a new string or array object to the caller through an 8-byte slot.
ffi::OSStatus hand_over(CFTypeRef object, std::uint32_t* out_size, void* out) {
  // Copies the reference, not the object's contents. Nothing is released here, because ownership
  // passes to the caller. memcpy makes no demand on the alignment of out.
  std::memcpy(out, &object, sizeof object);
  *out_size = sizeof object;
  return st::ok;
}

// Writes an answer into the caller's buffer: lists cut to the whole elements that fit,
// everything else only in full.
ffi::OSStatus write_value(const Value& value, std::uint32_t capacity, std::uint32_t* out_size,
                          void* out) {
  return std::visit(Overloaded{[&](const std::string& text) {
                                 // Checked before the object is created, so a refusal leaves
                                 // nothing behind to release.
                                 if (capacity < sizeof(CFTypeRef)) return st::bad_property_size;
                                 return hand_over(ffi::create_string(text), out_size, out);
                               },
                               [&](const std::vector<std::string>& texts) {
                                 if (capacity < sizeof(CFTypeRef)) return st::bad_property_size;
                                 return hand_over(ffi::create_array(texts), out_size, out);
                               },
                               [&]<class T>(const std::vector<T>& list) {
                                 // With room for 10 bytes and three 4-byte ids, 10 / 4 = 2 ids are
                                 // copied and 8 bytes reported. A short buffer is therefore no
                                 // error for a list.
                                 const std::size_t count =
                                     std::min<std::size_t>(list.size(), capacity / sizeof(T));
                                 // An empty vector may have a null data pointer, which memcpy must
                                 // not be given.
                                 if (count > 0) std::memcpy(out, list.data(), count * sizeof(T));
                                 *out_size = static_cast<std::uint32_t>(count * sizeof(T));
                                 return st::ok;
                               },
                               [&]<class T>(const T& whole) {
                                 // Stops the build if a type is added to Value that cannot be
                                 // copied byte by byte and has no lambda of its own.
                                 static_assert(std::is_trivially_copyable_v<T>);
                                 if (capacity < sizeof(T)) return st::bad_property_size;
                                 std::memcpy(out, &whole, sizeof(T));
                                 *out_size = sizeof(T);
                                 return st::ok;
                               }},
                    value);
}

// The first checks of every property operation: the driver reference and the object.
std::optional<ObjectRef> object_of(DriverRef driver, ObjectId id) {
  // The reference is tested before the id is looked up, so a foreign driver reference is answered
  // like an unknown object.
  if (!is_driver(driver)) return std::nullopt;
  return decode(id);
}

}  // namespace

// The single source of property answers. All five operations go through it, so existence, size,
// data and the check before a write follow the same table. A new property needs its case in the
// function for its object kind.
std::expected<Value, ffi::OSStatus> get(ObjectRef object, std::uint32_t selector,
                                        std::uint32_t scope,
                                        const std::optional<std::string>& qualifier) {
  switch (object.kind) {
    case Kind::plugin:
      return plugin_property(selector, qualifier);
    case Kind::device:
      return device_property(object.slot, selector, scope);
    case Kind::stream:
      return stream_property(object.slot, object.input, selector);
  }
  return std::unexpected(st::unknown_property);
}

std::optional<std::string> qualifier(ObjectRef object, std::uint32_t selector, std::uint32_t size,
                                     const void* data) {
  // Only the plug-in's UID translation takes a qualifier; any other may come with bytes
  // that are no object at all.
  if (object.kind != Kind::plugin || selector != sel::translate_uid) return std::nullopt;
  // The size must cover a whole reference before one is copied out of the bytes.
  if (size < sizeof(CFTypeRef) || data == nullptr) return std::nullopt;
  CFTypeRef text = nullptr;
  std::memcpy(&text, data, sizeof text);
  // CFGetTypeID needs a real object, so null is ruled out first; the type test then justifies the
  // cast to CFStringRef.
  if (text == nullptr || CFGetTypeID(text) != CFStringGetTypeID()) return std::nullopt;
  return ffi::text(static_cast<CFStringRef>(text));
}

Boolean HasProperty(DriverRef driver, ObjectId id, pid_t, const PropertyAddress* address) {
  const auto object = object_of(driver, id);
  if (!object || address == nullptr) return false;
  // Computes the value and discards it, so a property exists exactly when get can answer it.
  return get(*object, address->mSelector, address->mScope, std::nullopt).has_value();
}

OSStatus IsPropertySettable(DriverRef driver, ObjectId id, pid_t, const PropertyAddress* address,
                            Boolean* out_settable) {
  const auto object = object_of(driver, id);
  if (!object) return st::bad_object;
  if (address == nullptr) return st::illegal_operation;
  // Looked up before out_settable is tested, so an unknown selector is reported as such even when
  // the result pointer is null.
  if (auto value = get(*object, address->mSelector, address->mScope, std::nullopt); !value) {
    return value.error();
  }
  if (out_settable == nullptr) return st::illegal_operation;
  // Only the plug-in's name list and the two stream formats can be set; the same selectors are let
  // through in SetPropertyData, and the two must stay in step.
  const auto s = address->mSelector;
  *out_settable =
      (object->kind == Kind::plugin && s == sel::device_names) ||
      (object->kind == Kind::stream && (s == sel::virtual_format || s == sel::physical_format));
  return st::ok;
}

// The answer holds only for this moment: a change of names in between can make the list longer or
// shorter by the time GetPropertyData is called.
OSStatus GetPropertyDataSize(DriverRef driver, ObjectId id, pid_t, const PropertyAddress* address,
                             std::uint32_t qualifier_size, const void* qualifier_data,
                             std::uint32_t* out_size) {
  const auto object = object_of(driver, id);
  if (!object) return st::bad_object;
  if (address == nullptr) return st::illegal_operation;
  // The qualifier bytes are turned into text only for UID translation and are otherwise left
  // unread.
  const auto value = get(*object, address->mSelector, address->mScope,
                         qualifier(*object, address->mSelector, qualifier_size, qualifier_data));
  if (!value) return value.error();
  if (out_size == nullptr) return st::illegal_operation;
  *out_size = size_of(*value);
  return st::ok;
}

OSStatus GetPropertyData(DriverRef driver, ObjectId id, pid_t, const PropertyAddress* address,
                         std::uint32_t qualifier_size, const void* qualifier_data,
                         std::uint32_t data_size, std::uint32_t* out_size, void* out_data) {
  const auto object = object_of(driver, id);
  if (!object) return st::bad_object;
  if (address == nullptr || out_size == nullptr || out_data == nullptr) {
    return st::illegal_operation;
  }
  const auto value = get(*object, address->mSelector, address->mScope,
                         qualifier(*object, address->mSelector, qualifier_size, qualifier_data));
  if (!value) return value.error();
  // Goes by the caller's capacity, not by a size reported earlier. On bad_property_size neither
  // out_size nor out_data has been written.
  return write_value(*value, data_size, out_size, out_data);
}

OSStatus SetPropertyData(DriverRef driver, ObjectId id, pid_t, const PropertyAddress* address,
                         std::uint32_t, const void*, std::uint32_t data_size, const void* data) {
  const auto object = object_of(driver, id);
  if (!object) return st::bad_object;
  if (address == nullptr) return st::illegal_operation;
  const auto s = address->mSelector;
  // Separates two refusals: a selector the object lacks returns the error from get, while a known
  // but read-only one gets unsupported_operation below.
  if (auto value = get(*object, s, address->mScope, std::nullopt); !value) return value.error();
  switch (object->kind) {
    case Kind::plugin: {
      if (s != sel::device_names) return st::unsupported_operation;
      if (data == nullptr) return st::illegal_operation;
      if (data_size < sizeof(CFTypeRef)) return st::bad_property_size;
      CFTypeRef array = nullptr;
      // data points to a reference to the array, not to the array itself, so the reference is
      // copied out first.
      std::memcpy(&array, data, sizeof array);
      if (array == nullptr || CFGetTypeID(array) != CFArrayGetTypeID()) {
        return st::illegal_operation;
      }
      // The texts are extracted before set_names places them, and the array is not released here.
      // Passing true makes set_names store the resulting list and announce it, so the caller
      // learns of names that were trimmed or dropped by reading the property again.
      set_names(strings(array), true);
      return st::ok;
    }
    case Kind::device:
      return st::unsupported_operation;
    case Kind::stream: {
      if (s != sel::virtual_format && s != sel::physical_format) {
        return st::unsupported_operation;
      }
      if (data == nullptr) return st::illegal_operation;
      // A larger buffer is accepted, and only the leading format description is read from it.
      if (data_size < sizeof(ffi::Asbd)) return st::bad_property_size;
      ffi::Asbd format{};
      std::memcpy(&format, data, sizeof format);
      // Setting a format changes nothing: the current one is confirmed and any other is refused,
      // so no stream has to be reconfigured.
      return format == FORMAT ? st::ok : st::unsupported_format;
    }
  }
  // Reached only if kind holds none of the three values handled above.
  return st::unsupported_operation;
}

}  // namespace quellora_hal::driver
