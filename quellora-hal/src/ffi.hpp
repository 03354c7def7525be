/*
 * Gives both sides of the plug-in boundary one binary vocabulary. The sound server calls in
 * through a DriverInterface table, names an object by ObjectId and a property by PropertyAddress,
 * and gets back an OSStatus with the result written through out pointers. Calls the other way go
 * through the HostInterface table handed over in Initialize. The codes are compile-time constants
 * and the records plain data, so no state lives here. The other side reads these structs by
 * offset, so a member that is moved, widened or retyped breaks calls at run time even where the
 * code still compiles.
 */
#pragma once
// The audio server plug-in interface as this driver speaks it: four-character codes,
// statuses, UUIDs, the records exchanged by address and the two function tables (the
// driver's, which the sound server calls, and the host's, which the driver calls).
// The layouts are the binary interface; the static_asserts pin them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ffi/cf.hpp"

namespace quellora_hal::ffi {

using OSStatus = std::int32_t;
using ObjectId = std::uint32_t;

// 'abcd' as a big-endian 32-bit number.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  // The parameter is a reference to five chars, so a literal of exactly four characters plus its
  // terminator compiles; "uid " needs its trailing space for that reason. Each char passes through
  // uint8_t first because char may be signed, and a byte of 0x80 or more would otherwise spread
  // ones over the higher bytes. Example: "glob" gives 0x676C6F62.
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[3]));
}

namespace status {
inline constexpr OSStatus ok = 0;
// The codes are unsigned and OSStatus is signed. An ASCII first character keeps the top bit clear,
// so the value survives the conversion as a positive number: "!obj" is 0x216F626A, or 560947818.
inline constexpr OSStatus bad_object = fourcc("!obj");
inline constexpr OSStatus illegal_operation = fourcc("nope");
inline constexpr OSStatus unknown_property = fourcc("who?");
inline constexpr OSStatus bad_property_size = fourcc("!siz");
inline constexpr OSStatus unsupported_operation = fourcc("unop");
inline constexpr OSStatus unsupported_format = fourcc("!dat");
inline constexpr OSStatus unspecified = fourcc("what");
// The COM result for an interface that is not offered. Its top bit is set, so unlike the codes
// above it turns negative as a signed number, -2147467262, and the cast spells that conversion
// out.
inline constexpr std::int32_t no_interface = static_cast<std::int32_t>(0x80004002u);
}  // namespace status

namespace selector {
// Every object.
inline constexpr std::uint32_t base_class = fourcc("bcls");
// This selector and base_class are answered with codes from class_id below, not with object ids.
inline constexpr std::uint32_t object_class = fourcc("clas");
inline constexpr std::uint32_t owner = fourcc("stdv");
inline constexpr std::uint32_t manufacturer = fourcc("lmak");
inline constexpr std::uint32_t name = fourcc("lnam");
inline constexpr std::uint32_t owned_objects = fourcc("ownd");
inline constexpr std::uint32_t custom_property_info = fourcc("cust");
inline constexpr std::uint32_t control_list = fourcc("ctrl");
// The plug-in.
inline constexpr std::uint32_t resource_bundle = fourcc("rsrc");
inline constexpr std::uint32_t device_list = fourcc("dev#");
inline constexpr std::uint32_t translate_uid = fourcc("uidd");
inline constexpr std::uint32_t device_names = fourcc("qudv");
// A device.
inline constexpr std::uint32_t device_uid = fourcc("uid ");
inline constexpr std::uint32_t model_uid = fourcc("muid");
inline constexpr std::uint32_t configuration_application = fourcc("capp");
inline constexpr std::uint32_t transport_type = fourcc("tran");
inline constexpr std::uint32_t related_devices = fourcc("akin");
inline constexpr std::uint32_t clock_domain = fourcc("clkd");
inline constexpr std::uint32_t is_hidden = fourcc("hidn");
inline constexpr std::uint32_t can_be_default = fourcc("dflt");
inline constexpr std::uint32_t can_be_default_system = fourcc("sflt");
inline constexpr std::uint32_t is_alive = fourcc("livn");
inline constexpr std::uint32_t is_running = fourcc("goin");
inline constexpr std::uint32_t latency = fourcc("ltnc");
inline constexpr std::uint32_t safety_offset = fourcc("saft");
inline constexpr std::uint32_t zero_time_stamp_period = fourcc("ring");
inline constexpr std::uint32_t nominal_sample_rate = fourcc("nsrt");
inline constexpr std::uint32_t available_sample_rates = fourcc("nsr#");
inline constexpr std::uint32_t preferred_stereo_channels = fourcc("dch2");
inline constexpr std::uint32_t streams = fourcc("stm#");
// A stream.
inline constexpr std::uint32_t is_active = fourcc("sact");
inline constexpr std::uint32_t direction = fourcc("sdir");
inline constexpr std::uint32_t terminal_type = fourcc("term");
inline constexpr std::uint32_t starting_channel = fourcc("schn");
// The two current formats are single Asbd records, while the two "available" selectors below are
// lists of RangedDescription. The trailing space belongs to the code.
inline constexpr std::uint32_t physical_format = fourcc("pft ");
inline constexpr std::uint32_t virtual_format = fourcc("sfmt");
inline constexpr std::uint32_t available_physical_formats = fourcc("pfta");
inline constexpr std::uint32_t available_virtual_formats = fourcc("sfma");
}  // namespace selector

namespace scope {
inline constexpr std::uint32_t global = fourcc("glob");
inline constexpr std::uint32_t input = fourcc("inpt");
inline constexpr std::uint32_t output = fourcc("outp");
}  // namespace scope
// A plain zero, not a four-character code like the selector and scope beside it in an address.
inline constexpr std::uint32_t ELEMENT_MAIN = 0;

namespace class_id {
inline constexpr std::uint32_t object = fourcc("aobj");
inline constexpr std::uint32_t plugin = fourcc("aplg");
inline constexpr std::uint32_t device = fourcc("adev");
inline constexpr std::uint32_t stream = fourcc("astr");
}  // namespace class_id

inline constexpr std::uint32_t TRANSPORT_VIRTUAL = fourcc("virt");
inline constexpr std::uint32_t TERMINAL_LINE = fourcc("line");
inline constexpr std::uint32_t FORMAT_LINEAR_PCM = fourcc("lpcm");
// The format flags are single bits to be ORed: float and packed together give 9.
inline constexpr std::uint32_t FORMAT_FLAG_IS_FLOAT = 1;
inline constexpr std::uint32_t FORMAT_FLAG_IS_PACKED = 8;
inline constexpr std::uint32_t CUSTOM_DATA_PROPERTY_LIST = fourcc("plst");
inline constexpr std::uint32_t CUSTOM_DATA_NONE = 0;

namespace io_operation {
// Values of the operation argument that WillDoIOOperation, BeginIOOperation, DoIOOperation and
// EndIOOperation share.
inline constexpr std::uint32_t read_input = fourcc("read");
inline constexpr std::uint32_t write_mix = fourcc("rite");
}  // namespace io_operation

inline constexpr CFUUIDBytes PLUGIN_TYPE_UUID = {{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                  0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
inline constexpr CFUUIDBytes DRIVER_INTERFACE_UUID = {{0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49,
                                                       0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2,
                                                       0x3B, 0x17}};
inline constexpr CFUUIDBytes IUNKNOWN_UUID = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// CFUUIDBytes is a plain C record without an equality operator, so UUIDs are compared here byte by
// byte. The order of the bytes matters; no byte swapping takes place.
constexpr bool same_uuid(const CFUUIDBytes& a, const CFUUIDBytes& b) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}

// Equality covers all three members, so the same selector in the global and in the output scope
// makes two different addresses. PropertiesChanged takes an array of these, which makes the
// 12-byte size the stride as well.
struct PropertyAddress {
  std::uint32_t mSelector;
  std::uint32_t mScope;
  std::uint32_t mElement;
  bool operator==(const PropertyAddress&) const = default;
};

// The stream format record.
struct Asbd {
  // The sizes must agree with each other. For 32-bit stereo a frame is 2 channels * 32 bits / 8 =
  // 8 bytes, and with one frame per packet a packet is 8 bytes too. mReserved fills the last four
  // of the 40 bytes, which would otherwise be padding without a defined value.
  double mSampleRate;
  std::uint32_t mFormatID;
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
  bool operator==(const Asbd&) const = default;
};

// Both ends belong to the range; a single permitted rate is written with equal ends, such as 48000
// to 48000.
struct ValueRange {
  double mMinimum;
  double mMaximum;
  bool operator==(const ValueRange&) const = default;
};

// 40 + 16 = 56 bytes with no gap, so a list of two takes 112 bytes.
struct RangedDescription {
  Asbd mFormat;
  ValueRange mSampleRateRange;
  bool operator==(const RangedDescription&) const = default;
};

// Describes one custom property: its selector, then the CUSTOM_DATA_* kind of its value and of its
// qualifier. CUSTOM_DATA_NONE as the qualifier kind means that it takes none.
struct CustomPropertyInfo {
  std::uint32_t mSelector;
  std::uint32_t mPropertyDataType;
  std::uint32_t mQualifierDataType;
  bool operator==(const CustomPropertyInfo&) const = default;
};

// A point on a time line; this driver reads only the sample time.
struct TimeStamp {
  // At offset 0, so the offset of a TimeStamp inside another record is also that of its sample
  // time. The 24 raw bytes further down keep mFlags at offset 56.
  double mSampleTime;
  std::uint64_t mHostTime;
  double mRateScalar;
  std::uint64_t mWordClockTime;
  std::uint8_t mSMPTETime[24];
  std::uint32_t mFlags;
  std::uint32_t mReserved;
};

// The frame size ends at byte 12 and TimeStamp is 8-byte aligned, so four bytes of padding follow
// it. The three time stamps then start at 16, 80 and 144.
struct IoCycleInfo {
  std::uint64_t mIOCycleCounter;
  std::uint32_t mNominalIOBufferFrameSize;
  TimeStamp mCurrentTime;
  TimeStamp mInputTime;
  TimeStamp mOutputTime;
  double mMainHostTicksPerFrame;
};

// A size check catches a member that was added, dropped or widened, but not two members of equal
// width that changed places.
static_assert(sizeof(PropertyAddress) == 12);
static_assert(sizeof(Asbd) == 40);
static_assert(sizeof(ValueRange) == 16);
static_assert(sizeof(RangedDescription) == 56);
static_assert(sizeof(CustomPropertyInfo) == 12);
static_assert(sizeof(TimeStamp) == 64);
// Pins the two sample times inside the cycle record, whose position also depends on the padding
// and on mCurrentTime before them.
static_assert(offsetof(IoCycleInfo, mInputTime) + offsetof(TimeStamp, mSampleTime) == 80);
static_assert(offsetof(IoCycleInfo, mOutputTime) + offsetof(TimeStamp, mSampleTime) == 144);
static_assert(sizeof(CFUUIDBytes) == 16);

// Declared ahead because the tables' own functions take these references. A DriverRef points to a
// variable that holds the table's address, as COM objects do, while a HostRef points straight at
// its table.
struct DriverInterface;
struct HostInterface;
struct ClientInfo;  // what the sound server knows of a client; never looked at
using DriverRef = DriverInterface**;
using HostRef = const HostInterface*;

// Slot 0 is reserved; the functions follow in the published order.
struct DriverInterface {
  // Takes up one pointer, so QueryInterface is at index 1; without it each function would be
  // called through its neighbour's slot.
  void* _reserved;
  // The UUID travels by value. By COM convention a successful query gives the caller a reference,
  // which a later Release gives back.
  std::int32_t (*QueryInterface)(void* driver, CFUUIDBytes uuid, void** out_interface);
  std::uint32_t (*AddRef)(void* driver);
  std::uint32_t (*Release)(void* driver);
  // Supplies the host table, so notifications and storage calls are possible only from here on.
  OSStatus (*Initialize)(DriverRef driver, HostRef host);
  OSStatus (*CreateDevice)(DriverRef driver, CFDictionaryRef description, const ClientInfo* client,
                           ObjectId* out_device);
  OSStatus (*DestroyDevice)(DriverRef driver, ObjectId device);
  OSStatus (*AddDeviceClient)(DriverRef driver, ObjectId device, const ClientInfo* client);
  OSStatus (*RemoveDeviceClient)(DriverRef driver, ObjectId device, const ClientInfo* client);
  // The action and info are those passed to RequestDeviceConfigurationChange on the host table;
  // the host answers such a request with this call or with the abort below.
  OSStatus (*PerformDeviceConfigurationChange)(DriverRef driver, ObjectId device,
                                               std::uint64_t action, void* info);
  OSStatus (*AbortDeviceConfigurationChange)(DriverRef driver, ObjectId device,
                                             std::uint64_t action, void* info);
  // The answer is the return value itself, with no status beside it, so an unknown object cannot
  // be told apart from a missing property.
  Boolean (*HasProperty)(DriverRef driver, ObjectId object, pid_t client,
                         const PropertyAddress* address);
  OSStatus (*IsPropertySettable)(DriverRef driver, ObjectId object, pid_t client,
                                 const PropertyAddress* address, Boolean* out_settable);
  // Asked before GetPropertyData so that the caller can provide a large enough buffer. A list may
  // change length between the two calls, so the size is no promise.
  OSStatus (*GetPropertyDataSize)(DriverRef driver, ObjectId object, pid_t client,
                                  const PropertyAddress* address, std::uint32_t qualifier_size,
                                  const void* qualifier, std::uint32_t* out_size);
  // data_size is the room in out_data, and out_size reports the bytes written. For a text those
  // are the eight bytes of an object pointer that the caller must release.
  OSStatus (*GetPropertyData)(DriverRef driver, ObjectId object, pid_t client,
                              const PropertyAddress* address, std::uint32_t qualifier_size,
                              const void* qualifier, std::uint32_t data_size,
                              std::uint32_t* out_size, void* out_data);
  OSStatus (*SetPropertyData)(DriverRef driver, ObjectId object, pid_t client,
                              const PropertyAddress* address, std::uint32_t qualifier_size,
                              const void* qualifier, std::uint32_t data_size, const void* data);
  OSStatus (*StartIO)(DriverRef driver, ObjectId device, std::uint32_t client);
  OSStatus (*StopIO)(DriverRef driver, ObjectId device, std::uint32_t client);
  // Sample time and host time describe one instant and must be a matching pair. A changed seed
  // tells the host that the time line started afresh.
  OSStatus (*GetZeroTimeStamp)(DriverRef driver, ObjectId device, std::uint32_t client,
                               double* out_sample_time, std::uint64_t* out_host_time,
                               std::uint64_t* out_seed);
  OSStatus (*WillDoIOOperation)(DriverRef driver, ObjectId device, std::uint32_t client,
                                std::uint32_t operation, Boolean* out_will_do,
                                Boolean* out_in_place);
  OSStatus (*BeginIOOperation)(DriverRef driver, ObjectId device, std::uint32_t client,
                               std::uint32_t operation, std::uint32_t frames,
                               const IoCycleInfo* cycle);
  // Runs between the begin and end calls of the same operation. The buffers carry no length: it
  // follows from frames and the stream's format, so 512 frames of 8 bytes are 4096 bytes.
  OSStatus (*DoIOOperation)(DriverRef driver, ObjectId device, ObjectId stream,
                            std::uint32_t client, std::uint32_t operation, std::uint32_t frames,
                            const IoCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
  OSStatus (*EndIOOperation)(DriverRef driver, ObjectId device, std::uint32_t client,
                             std::uint32_t operation, std::uint32_t frames,
                             const IoCycleInfo* cycle);
};
// One reserved pointer and 22 functions. The check notices a missing or extra entry, but not two
// that were swapped.
static_assert(sizeof(DriverInterface) == 23 * sizeof(void*));

// What the sound server offers the driver; this driver calls only the first three.
struct HostInterface {
  // This table has no reserved slot, so its first function is at offset 0.
  OSStatus (*PropertiesChanged)(HostRef host, ObjectId object, std::uint32_t count,
                                const PropertyAddress* addresses);
  // Follows the "Copy" rule: the object stored in out_data belongs to the driver, which must
  // release it.
  OSStatus (*CopyFromStorage)(HostRef host, CFStringRef key, CFPropertyListRef* out_data);
  OSStatus (*WriteToStorage)(HostRef host, CFStringRef key, CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(HostRef host, CFStringRef key);
  OSStatus (*RequestDeviceConfigurationChange)(HostRef host, ObjectId device, std::uint64_t action,
                                               void* info);
};

// The factory's signature; the library's only export is one of these.
using Factory = void* (*)(CFAllocatorRef allocator, CFUUIDRef requested_type);

}  // namespace quellora_hal::ffi
