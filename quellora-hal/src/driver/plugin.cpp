// The plug-in object: the factory (the library's only export), the reference-counted
// interface of the driver, its statics and the interface table.

#include <cstring>

#include "driver/clock.hpp"
#include "driver/entry_points.hpp"
#include "driver/names.hpp"
#include "driver/state.hpp"
#include "ffi/cf_text.hpp"
#include "ffi/host_clock.hpp"

namespace quellora_hal::driver {

// Starts at 1 for the reference the factory hands out without calling AddRef.
std::atomic<std::uint32_t> REFS{1};
// Null until Initialize stores the host; set_names then reads it when it has to notify.
std::atomic<ffi::HostRef> HOST_INTERFACE{nullptr};
constinit std::mutex NAMES_LOCK;
constinit Forever<std::array<Slot, SLOT_COUNT>> SLOTS;

// Ids run in groups of three per slot: device, input stream, output stream. Id 7 gives slot (7 -
// 2) / 3 = 1 and remainder 2, the output stream of slot 1.
std::optional<ObjectRef> decode(ObjectId id) {
  if (id == PLUGIN_ID) return ObjectRef{Kind::plugin, false, 0};
  if (id < device_id(0) || id > output_stream_id(SLOT_COUNT - 1)) return std::nullopt;
  const std::uint32_t s = (id - 2) / 3;
  // The ids of a released slot name no object, and become valid again when the slot is given a new
  // name.
  if (!slot(s).active.load(std::memory_order_acquire)) return std::nullopt;
  switch ((id - 2) % 3) {
    case 0:
      return ObjectRef{Kind::device, false, s};
    case 1:
      return ObjectRef{Kind::stream, true, s};
    default:
      return ObjectRef{Kind::stream, false, s};
  }
}

double ticks_per_frame() {
  // Computed on the first call and only read afterwards.
  static const double value = [] {
    struct mach_timebase_info info {};
    mach_timebase_info(&info);
    return driver::ticks_per_frame(info.numer, info.denom);
  }();
  return value;
}

namespace {

std::int32_t QueryInterface(void* driver, CFUUIDBytes uuid, void** out_interface) {
  if (out_interface == nullptr || !is_driver(driver)) return ffi::status::bad_object;
  if (ffi::same_uuid(uuid, ffi::IUNKNOWN_UUID) ||
      ffi::same_uuid(uuid, ffi::DRIVER_INTERFACE_UUID)) {
    // The caller gets its own reference along with the pointer and gives it back through Release.
    REFS.fetch_add(1, std::memory_order_relaxed);
    *out_interface = &DRIVER;
    return ffi::status::ok;
  }
  *out_interface = nullptr;
  return ffi::status::no_interface;
}

std::uint32_t AddRef(void*) { return REFS.fetch_add(1, std::memory_order_relaxed) + 1; }

// The count only serves the reference-counting contract: nothing is ever freed.
std::uint32_t Release(void*) {
  std::uint32_t count = REFS.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so the loop retries with the fresh value; at zero it stops
  // instead of wrapping round.
  while (count > 0 && !REFS.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
  // count still holds the value before the decrement: going from 2 to 1 returns 1.
  return count > 0 ? count - 1 : 0;
}

// Devices come and go only through the name list, so the host's requests to create or destroy one
// are refused.
OSStatus CreateDevice(DriverRef, CFDictionaryRef, const ffi::ClientInfo*, ObjectId*) {
  return ffi::status::unsupported_operation;
}
OSStatus DestroyDevice(DriverRef, ObjectId) { return ffi::status::unsupported_operation; }
// Fills two entries of the interface table; clients are not tracked per device.
OSStatus DeviceClient(DriverRef, ObjectId, const ffi::ClientInfo*) { return ffi::status::ok; }
OSStatus ConfigurationChange(DriverRef, ObjectId, std::uint64_t, void*) { return ffi::status::ok; }
OSStatus IoOperationEdge(DriverRef, ObjectId, std::uint32_t, std::uint32_t, std::uint32_t,
                         const ffi::IoCycleInfo*) {
  return ffi::status::ok;
}

}  // namespace

OSStatus Initialize(DriverRef driver, ffi::HostRef host) {
  if (!is_driver(driver)) return ffi::status::bad_object;
  HOST_INTERFACE.store(host, std::memory_order_release);
  std::vector<std::string> kept;
  if (host != nullptr && host->CopyFromStorage != nullptr) {
    CFStringRef key = ffi::create_string("devices");
    CFPropertyListRef data = nullptr;
    // The copied object belongs to this function, which releases it once strings has taken the
    // texts. If nothing was stored or the read fails, kept stays empty.
    if (host->CopyFromStorage(host, key, &data) == ffi::status::ok && data != nullptr) {
      kept = strings(data);
      CFRelease(data);
    }
    CFRelease(key);
  }
  // No notification: the list has just come from storage and need not be written back.
  set_names(kept, false);
  // Read the timebase now, so the first zero time stamp on the IO thread finds it.
  ticks_per_frame();
  return ffi::status::ok;
}

namespace {

// No C++ exception may reach the host's C code: an entry point that throws (an
// allocation or a lock that failed) answers with `failed` instead.
template <auto Entry, auto failed>
struct Guarded;
// Takes the signature apart so that call has the same parameters and result as the entry point, as
// the table's function pointers require.
template <class R, class... Args, R (*Entry)(Args...), auto failed>
struct Guarded<Entry, failed> {
  static R call(Args... args) noexcept {
    try {
      return Entry(args...);
    } catch (...) {
      return failed;
    }
  }
};
template <auto Entry>
constexpr auto guarded = &Guarded<Entry, ffi::status::unspecified>::call;

}  // namespace

// Entries are matched by position, so their order must follow the fields of DriverInterface.
// HasProperty has its own guard because its failure answer is a Boolean, not a status.
ffi::DriverInterface INTERFACE = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    guarded<Initialize>,
    CreateDevice,
    DestroyDevice,
    DeviceClient,
    DeviceClient,
    ConfigurationChange,
    ConfigurationChange,
    &Guarded<HasProperty, Boolean{false}>::call,
    guarded<IsPropertySettable>,
    guarded<GetPropertyDataSize>,
    guarded<GetPropertyData>,
    guarded<SetPropertyData>,
    guarded<StartIO>,
    guarded<StopIO>,
    guarded<GetZeroTimeStamp>,
    guarded<WillDoIOOperation>,
    IoOperationEdge,
    guarded<DoIOOperation>,
    IoOperationEdge,
};
// The host's driver reference is the address of this pointer, not of the table, hence the extra
// level of indirection.
ffi::DriverInterface* DRIVER = &INTERFACE;

}  // namespace quellora_hal::driver

// The factory named in the bundle's property list.
extern "C" __attribute__((visibility("default"))) void* QuelloraAudio_Create(
    CFAllocatorRef, CFUUIDRef requested_type) {
  using namespace quellora_hal;
  // The type is checked before the UUID bytes are read from the object.
  if (requested_type == nullptr || CFGetTypeID(requested_type) != CFUUIDGetTypeID()) {
    return nullptr;
  }
  if (!ffi::same_uuid(CFUUIDGetUUIDBytes(requested_type), ffi::PLUGIN_TYPE_UUID)) return nullptr;
  return &driver::DRIVER;
}
