#pragma once
// A stand-in for the sound server: it loads a fresh copy of the bundle's executable
// with dlopen (fresh statics, as after a restart of the real server), makes the driver
// through the factory, asks for the driver interface and initialises it with a host
// that keeps storage and records change notices. Helpers drive the interface table.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/value.hpp"
#include "ffi.hpp"

namespace quellora_hal::test {

using ffi::ObjectId;
using ffi::OSStatus;

struct CfRelease {
  void operator()(const void* object) const {
    if (object != nullptr) CFRelease(object);
  }
};
// A platform object the test owns.
using CfOwned = std::unique_ptr<const void, CfRelease>;
CfOwned own(CFTypeRef object);
CfOwned cf_string(const std::string& text);
CfOwned cf_array(const std::vector<CFTypeRef>& values);

// The per-plug-in storage; it outlives the servers that use it.
class Storage {
 public:
  Storage() = default;
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  void put(const std::string& key, CFPropertyListRef data);  // retains
  CFPropertyListRef find(const std::string& key) const;      // borrowed; null when absent
  std::vector<std::string> device_names() const;             // the texts under "devices"
  int writes() const;
  bool fail_reads = false;
  bool slow_writes = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CFPropertyListRef> items_;
  int writes_ = 0;
};

struct Notice {
  ObjectId object;
  std::vector<ffi::PropertyAddress> addresses;
  std::vector<ObjectId> devices;  // the plug-in's device list as the notice found it
};

inline ffi::PropertyAddress address(std::uint32_t selector,
                                    std::uint32_t scope = ffi::scope::global) {
  return {selector, scope, ffi::ELEMENT_MAIN};
}

class SoundServer {
 public:
  // With `offer_host` false the driver is initialised without a host interface.
  explicit SoundServer(Storage& storage, bool offer_host = true);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ffi::DriverRef driver() const { return driver_; }
  const ffi::DriverInterface& api() const { return **driver_; }
  void* symbol(const char* name) const;
  std::vector<Notice> notices() const;

  // GetPropertyData into a buffer of `capacity` bytes; `out` holds what was written.
  OSStatus data(ObjectId object, ffi::PropertyAddress where, std::uint32_t capacity,
                std::vector<std::uint8_t>& out, std::uint32_t qualifier_size = 0,
                const void* qualifier = nullptr);
  // The whole answer decoded as the kind of `like`; objects handed over are released.
  driver::Value read(ObjectId object, ffi::PropertyAddress where, const driver::Value& like);
  std::uint32_t u32(ObjectId object, std::uint32_t selector,
                    std::uint32_t scope = ffi::scope::global);
  std::vector<std::uint32_t> u32s(ObjectId object, std::uint32_t selector,
                                  std::uint32_t scope = ffi::scope::global);
  std::string text(ObjectId object, std::uint32_t selector);
  std::vector<std::string> device_names();
  std::vector<std::uint32_t> devices();
  OSStatus set_device_names(const std::vector<std::string>& names);
  // SetPropertyData with the 8-byte reference to `value` (which may be null).
  OSStatus set_object(ObjectId object, std::uint32_t selector, CFTypeRef value);

  OSStatus start_io(ObjectId device);
  OSStatus stop_io(ObjectId device);
  struct Stamp {
    OSStatus status;
    double sample_time;
    std::uint64_t host_time;
    std::uint64_t seed;
  };
  Stamp zero_time_stamp(ObjectId device);
  // One DoIOOperation of buffer.size() / 2 frames at `sample_time` (the output time for
  // WriteMix, the input time for ReadInput; the other times are set far away).
  OSStatus io(std::uint32_t operation, ObjectId stream, std::span<float> buffer,
              double sample_time);

 private:
  struct Host : ffi::HostInterface {
    SoundServer* server;
  };
  static OSStatus properties_changed(ffi::HostRef host, ObjectId object, std::uint32_t count,
                                     const ffi::PropertyAddress* addresses);
  static OSStatus copy_from_storage(ffi::HostRef host, CFStringRef key, CFPropertyListRef* out);
  static OSStatus write_to_storage(ffi::HostRef host, CFStringRef key, CFPropertyListRef data);

  Storage& storage_;
  Host host_{};
  void* library_ = nullptr;
  ffi::DriverRef driver_ = nullptr;
  mutable std::mutex notices_mutex_;
  std::vector<Notice> notices_;
};

}  // namespace quellora_hal::test
