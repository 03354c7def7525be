/*
 * Declares the calls through which the host sets up the driver, asks for and changes properties,
 * and runs IO. Initialize comes first, because it restores the kept names and so the devices that
 * the other calls address. StartIO must precede GetZeroTimeStamp, since it sets the anchor that
 * the time stamps are counted from.
 */
#pragma once
// The driver's entry points, gathered into the interface table by plugin.cpp.

#include "ffi.hpp"

namespace quellora_hal::driver {

using ffi::DriverRef;
using ffi::ObjectId;
using ffi::OSStatus;
using ffi::PropertyAddress;

OSStatus Initialize(DriverRef driver, ffi::HostRef host);

Boolean HasProperty(DriverRef driver, ObjectId object, pid_t client,
                    const PropertyAddress* address);
OSStatus IsPropertySettable(DriverRef driver, ObjectId object, pid_t client,
                            const PropertyAddress* address, Boolean* out_settable);
// Works out the complete value just to measure it, so the qualifier matters here as much as in
// GetPropertyData.
OSStatus GetPropertyDataSize(DriverRef driver, ObjectId object, pid_t client,
                             const PropertyAddress* address, std::uint32_t qualifier_size,
                             const void* qualifier, std::uint32_t* out_size);
// data_size is the room in out_data; out_size receives the bytes written.
OSStatus GetPropertyData(DriverRef driver, ObjectId object, pid_t client,
                         const PropertyAddress* address, std::uint32_t qualifier_size,
                         const void* qualifier, std::uint32_t data_size, std::uint32_t* out_size,
                         void* out_data);
OSStatus SetPropertyData(DriverRef driver, ObjectId object, pid_t client,
                         const PropertyAddress* address, std::uint32_t qualifier_size,
                         const void* qualifier, std::uint32_t data_size, const void* data);

OSStatus StartIO(DriverRef driver, ObjectId device, std::uint32_t client);
// Lowers the count that StartIO raised, stopping at zero.
OSStatus StopIO(DriverRef driver, ObjectId device, std::uint32_t client);
OSStatus GetZeroTimeStamp(DriverRef driver, ObjectId device, std::uint32_t client,
                          double* out_sample_time, std::uint64_t* out_host_time,
                          std::uint64_t* out_seed);
OSStatus WillDoIOOperation(DriverRef driver, ObjectId device, std::uint32_t client,
                           std::uint32_t operation, Boolean* out_will_do, Boolean* out_in_place);
// The stream id alone selects the ring and the direction; the device and client are ignored.
OSStatus DoIOOperation(DriverRef driver, ObjectId device, ObjectId stream, std::uint32_t client,
                       std::uint32_t operation, std::uint32_t frames, const ffi::IoCycleInfo* cycle,
                       void* main_buffer, void* secondary_buffer);

}  // namespace quellora_hal::driver
