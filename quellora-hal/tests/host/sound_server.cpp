/*
 * Plays the host's part for a driver loaded from the built bundle. The constructor fills the host
 * table, loads the library, obtains the driver and initialises it. Calls then go out through the
 * interface table, and the driver's own requests come back through three static callbacks that
 * find their SoundServer from the host pointer. Property reads pass through data, which handles
 * the buffer, and read, which decodes the bytes for the typed helpers.
 */
#include "host/sound_server.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ffi/cf_text.hpp"

namespace quellora_hal::test {
namespace {

const std::filesystem::path EXECUTABLE =
    std::filesystem::path(QUELLORA_AUDIO_BUNDLE) / "Contents/MacOS/QuelloraAudio";

// A private copy per load: the dynamic loader would hand back the loaded library for
// the same path, and each server start needs fresh statics.
std::filesystem::path fresh_copy() {
  // The process id keeps test processes running side by side apart, and the counter separates
  // loads within one process.
  static std::atomic<int> counter{0};
  const auto path =
      std::filesystem::temp_directory_path() / ("quellora-hal-" + std::to_string(getpid()) + "-" +
                                                std::to_string(counter.fetch_add(1)) + ".so");
  std::filesystem::copy_file(EXECUTABLE, path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

template <class T>
std::vector<T> elements(const std::vector<std::uint8_t>& bytes) {
  // Bytes that do not fill an element are dropped: 10 bytes read as 32-bit values give 2 elements.
  // The copy also avoids reading T from a buffer that may not be aligned for it.
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

template <class T>
T whole(const std::vector<std::uint8_t>& bytes) {
  T out{};
  if (bytes.size() != sizeof(T)) throw std::runtime_error("answer of the wrong size");
  std::memcpy(&out, bytes.data(), sizeof(T));
  return out;
}

// Here the answer's bytes are an object reference that now belongs to the reader, so it is wrapped
// at once to be released even if decoding throws.
CfOwned handed_over(const std::vector<std::uint8_t>& bytes) { return own(whole<CFTypeRef>(bytes)); }

}  // namespace

CfOwned own(CFTypeRef object) { return CfOwned(object); }
CfOwned cf_string(const std::string& text) { return own(ffi::create_string(text)); }
CfOwned cf_array(const std::vector<CFTypeRef>& values) {
  std::vector<const void*> v(values.begin(), values.end());
  return own(CFArrayCreate(kCFAllocatorDefault, v.data(), static_cast<CFIndex>(v.size()),
                           &kCFTypeArrayCallBacks));
}

Storage::~Storage() {
  for (auto& [key, data] : items_) CFRelease(data);
}

void Storage::put(const std::string& key, CFPropertyListRef data) {
  std::lock_guard lock(mutex_);
  // The new value is retained before the old one is released. If both are the same object, the
  // other order could destroy it before it is stored again.
  CFRetain(data);
  if (auto it = items_.find(key); it != items_.end()) {
    CFRelease(it->second);
    it->second = data;
  } else {
    items_.emplace(key, data);
  }
  ++writes_;
}

// The lock covers the lookup only. A later put under the same key may release the object, so a
// caller that needs it longer must retain it.
CFPropertyListRef Storage::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

// An absent key gives null here, which becomes an empty list.
std::vector<std::string> Storage::device_names() const { return ffi::strings(find("devices")); }

int Storage::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

SoundServer::SoundServer(Storage& storage, bool offer_host) : storage_(storage) {
  host_.PropertiesChanged = properties_changed;
  host_.CopyFromStorage = copy_from_storage;
  host_.WriteToStorage = write_to_storage;
  // The callbacks receive nothing but the host pointer, so the way back to this object must be in
  // place before Initialize, which may already call them.
  host_.server = this;

  const auto path = fresh_copy();
  // RTLD_LOCAL keeps the symbols of several loaded copies apart, and RTLD_NOW makes an unresolved
  // function fail here instead of at its first call.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A loaded library stays mapped after its file is gone. Removing the file before the check
  // leaves nothing behind when loading fails, either.
  std::filesystem::remove(path);
  if (library_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  const auto factory = reinterpret_cast<ffi::Factory>(symbol("QuelloraAudio_Create"));
  if (factory == nullptr) throw std::runtime_error("no factory");

  // As the sound server does: the factory for the plug-in type, then the driver
  // interface through QueryInterface, then the factory's reference given back.
  const CfOwned type = own(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, ffi::PLUGIN_TYPE_UUID));
  void* made = factory(kCFAllocatorDefault, static_cast<CFUUIDRef>(type.get()));
  if (made == nullptr) throw std::runtime_error("the factory made nothing");
  // The object starts with a pointer to its function table, so one dereference gives the table,
  // while made itself is still passed as the object.
  const auto unknown = *static_cast<ffi::DriverInterface**>(made);
  void* driver = nullptr;
  if (unknown->QueryInterface(made, ffi::DRIVER_INTERFACE_UUID, &driver) != 0) {
    throw std::runtime_error("no driver interface");
  }
  unknown->Release(made);
  driver_ = static_cast<ffi::DriverRef>(driver);
  if (api().Initialize(driver_, offer_host ? &host_ : nullptr) != 0) {
    throw std::runtime_error("Initialize failed");
  }
}

// The library stays loaded, as in the sound server: its rings live until the process ends.
SoundServer::~SoundServer() = default;

void* SoundServer::symbol(const char* name) const { return dlsym(library_, name); }

std::vector<Notice> SoundServer::notices() const {
  std::lock_guard lock(notices_mutex_);
  return notices_;
}

OSStatus SoundServer::properties_changed(ffi::HostRef host, ObjectId object, std::uint32_t count,
                                         const ffi::PropertyAddress* addresses) {
  auto* self = static_cast<const Host*>(host)->server;
  // A host reads the new device list when told; so does this one.
  auto devices = self->devices();
  // The device list is fetched before this lock is taken, because that query runs plug-in code. A
  // notice sent from within it would otherwise wait for a mutex its own thread holds.
  std::lock_guard lock(self->notices_mutex_);
  self->notices_.push_back({object, {addresses, addresses + count}, std::move(devices)});
  return 0;
}

OSStatus SoundServer::copy_from_storage(ffi::HostRef host, CFStringRef key,
                                        CFPropertyListRef* out) {
  auto* self = static_cast<const Host*>(host)->server;
  if (self->storage_.fail_reads) return ffi::fourcc("stor");
  // The storage only lends its reference, while the caller of a copy function owns what it gets,
  // so a found value is retained on the way out.
  CFPropertyListRef data = self->storage_.find(ffi::text(key));
  *out = data == nullptr ? nullptr : CFRetain(data);
  return 0;
}

OSStatus SoundServer::write_to_storage(ffi::HostRef host, CFStringRef key, CFPropertyListRef data) {
  auto& storage = static_cast<const Host*>(host)->server->storage_;
  if (storage.slow_writes) {
    // A storage that takes a while, at a different pace each time.
    static std::atomic<unsigned> turn{0};
    // The pauses run through 0, 200 and 400 microseconds in turn, and the counter is shared by all
    // servers in the process.
    std::this_thread::sleep_for(std::chrono::microseconds(turn.fetch_add(1) % 3 * 200));
  }
  storage.put(ffi::text(key), data);
  return 0;
}

OSStatus SoundServer::data(ObjectId object, ffi::PropertyAddress where, std::uint32_t capacity,
                           std::vector<std::uint8_t>& out, std::uint32_t qualifier_size,
                           const void* qualifier) {
  out.assign(std::max<std::uint32_t>(capacity, 1), 0);  // a real buffer even for 0 bytes
  std::uint32_t written = 0;
  // The driver is told the requested capacity, not the buffer's size, which is 1 when the capacity
  // is 0.
  const OSStatus status = api().GetPropertyData(driver_, object, 0, &where, qualifier_size,
                                                qualifier, capacity, &written, out.data());
  // A failed call leaves the output empty, so no half-written bytes are taken for an answer.
  out.resize(status == 0 ? written : 0);
  return status;
}

driver::Value SoundServer::read(ObjectId object, ffi::PropertyAddress where,
                                const driver::Value& like) {
  std::uint32_t size = 0;
  if (api().GetPropertyDataSize(driver_, object, 0, &where, 0, nullptr, &size) != 0) {
    throw std::runtime_error("GetPropertyDataSize failed");
  }
  std::vector<std::uint8_t> bytes;
  // The size announced first and the size written must agree, otherwise the read throws.
  if (data(object, where, size, bytes) != 0 || bytes.size() != size) {
    throw std::runtime_error("GetPropertyData failed");
  }
  // The case numbers are the positions of the alternatives in driver::Value, so a change of order
  // there must be repeated here.
  switch (like.index()) {
    case 0:
      return whole<std::uint32_t>(bytes);
    case 1:
      return whole<double>(bytes);
    case 2:
      return elements<std::uint32_t>(bytes);
    case 3:
      // The temporary owner lives until the end of the whole expression, so the text has been
      // copied out before the object is released.
      return ffi::text(static_cast<CFStringRef>(handed_over(bytes).get()));
    case 4:
      return ffi::strings(handed_over(bytes).get());
    case 5:
      return whole<ffi::Asbd>(bytes);
    case 6:
      return elements<ffi::RangedDescription>(bytes);
    case 7:
      return elements<ffi::ValueRange>(bytes);
    default:
      return elements<ffi::CustomPropertyInfo>(bytes);
  }
}

std::uint32_t SoundServer::u32(ObjectId object, std::uint32_t selector, std::uint32_t scope) {
  // The empty value passed along only selects how the bytes are decoded.
  return std::get<std::uint32_t>(read(object, address(selector, scope), std::uint32_t{}));
}

std::vector<std::uint32_t> SoundServer::u32s(ObjectId object, std::uint32_t selector,
                                             std::uint32_t scope) {
  return std::get<std::vector<std::uint32_t>>(
      read(object, address(selector, scope), std::vector<std::uint32_t>{}));
}

std::string SoundServer::text(ObjectId object, std::uint32_t selector) {
  return std::get<std::string>(read(object, address(selector), std::string{}));
}

std::vector<std::string> SoundServer::device_names() {
  return std::get<std::vector<std::string>>(
      read(1, address(ffi::selector::device_names), std::vector<std::string>{}));
}

std::vector<std::uint32_t> SoundServer::devices() { return u32s(1, ffi::selector::device_list); }

OSStatus SoundServer::set_device_names(const std::vector<std::string>& names) {
  // The list is released when this function returns, so a driver that needs it afterwards has to
  // retain or copy it.
  const CfOwned list = own(ffi::create_array(names));
  return set_object(1, ffi::selector::device_names, list.get());
}

OSStatus SoundServer::set_object(ObjectId object, std::uint32_t selector, CFTypeRef value) {
  const auto where = address(selector);
  return api().SetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof value, &value);
}

OSStatus SoundServer::start_io(ObjectId device) { return api().StartIO(driver_, device, 0); }
OSStatus SoundServer::stop_io(ObjectId device) { return api().StopIO(driver_, device, 0); }

SoundServer::Stamp SoundServer::zero_time_stamp(ObjectId device) {
  // Zeroed first, so the fields are defined even if the call fails without writing them.
  Stamp stamp{};
  stamp.status =
      api().GetZeroTimeStamp(driver_, device, 0, &stamp.sample_time, &stamp.host_time, &stamp.seed);
  return stamp;
}

OSStatus SoundServer::io(std::uint32_t operation, ObjectId stream, std::span<float> buffer,
                         double sample_time) {
  const auto frames = static_cast<std::uint32_t>(buffer.size() / 2);
  ffi::IoCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = frames;
  // Both offsets below are larger than the ring's 16384 frames, so a driver that used the wrong
  // time would miss the frames under test.
  cycle.mCurrentTime.mSampleTime = -1e9;
  cycle.mInputTime.mSampleTime = sample_time - 123457;
  cycle.mOutputTime.mSampleTime = sample_time + 98765;
  if (operation == ffi::io_operation::write_mix) cycle.mOutputTime.mSampleTime = sample_time;
  if (operation == ffi::io_operation::read_input) cycle.mInputTime.mSampleTime = sample_time;
  // Ids from 2 on come in groups of three that begin with the device: streams 3 and 4 belong to
  // device 2, and stream 6 to device 5. Smaller ids are passed on unchanged.
  const ObjectId device = stream >= 2 ? stream - (stream - 2) % 3 : stream;
  OSStatus status = api().BeginIOOperation(driver_, device, 0, operation, frames, &cycle);
  if (status == 0) {
    status = api().DoIOOperation(driver_, device, stream, 0, operation, frames, &cycle,
                                 buffer.data(), nullptr);
  }
  // The end call is made even after a failure, and the earlier error takes precedence over its
  // result.
  const OSStatus end = api().EndIOOperation(driver_, device, 0, operation, frames, &cycle);
  return status != 0 ? status : end;
}

}  // namespace quellora_hal::test
