// The IO operations: the device clock and the loopback. They run on the sound
// server's real-time IO thread, so nothing here locks or allocates.

#include "driver/clock.hpp"
#include "driver/entry_points.hpp"
#include "driver/state.hpp"
#include "ffi/host_clock.hpp"

namespace quellora_hal::driver {
namespace {

Slot* active_device(DriverRef driver, ObjectId id) {
  if (!is_driver(driver)) return nullptr;
  const auto object = decode(id);
  if (!object || object->kind != Kind::device) return nullptr;
  return &slot(object->slot);
}

}  // namespace

OSStatus StartIO(DriverRef driver, ObjectId device, std::uint32_t) {
  Slot* s = active_device(driver, device);
  if (s == nullptr) return ffi::status::bad_object;
  if (s->io_count.fetch_add(1, std::memory_order_acq_rel) > 0) return ffi::status::ok;
  // The first start anchors the clock at sample time 0 and forgets old sound.
  s->anchor_host_time.store(mach_absolute_time(), std::memory_order_relaxed);
  s->period_count.store(0, std::memory_order_relaxed);
  if (ring::Ring* ring = s->ring.load(std::memory_order_acquire)) ring->clear();
  return ffi::status::ok;
}

OSStatus StopIO(DriverRef driver, ObjectId device, std::uint32_t) {
  Slot* s = active_device(driver, device);
  if (s == nullptr) return ffi::status::bad_object;
  std::uint32_t count = s->io_count.load(std::memory_order_acquire);
  while (count > 0 &&
         !s->io_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  return ffi::status::ok;
}

OSStatus GetZeroTimeStamp(DriverRef driver, ObjectId device, std::uint32_t, double* out_sample_time,
                          std::uint64_t* out_host_time, std::uint64_t* out_seed) {
  Slot* s = active_device(driver, device);
  if (s == nullptr) return ffi::status::bad_object;
  if (out_sample_time == nullptr || out_host_time == nullptr || out_seed == nullptr) {
    return ffi::status::illegal_operation;
  }
  const std::uint64_t periods = s->period_count.load(std::memory_order_relaxed);
  const auto stamp = zero_time_stamp(s->anchor_host_time.load(std::memory_order_relaxed), periods,
                                     mach_absolute_time(), ticks_per_frame());
  if (stamp.period_count != periods) {
    s->period_count.store(stamp.period_count, std::memory_order_relaxed);
  }
  *out_sample_time = stamp.sample_time;
  *out_host_time = stamp.host_time;
  *out_seed = 1;
  return ffi::status::ok;
}

OSStatus WillDoIOOperation(DriverRef, ObjectId, std::uint32_t, std::uint32_t operation,
                           Boolean* out_will_do, Boolean* out_in_place) {
  if (out_will_do == nullptr || out_in_place == nullptr) return ffi::status::illegal_operation;
  *out_will_do =
      operation == ffi::io_operation::read_input || operation == ffi::io_operation::write_mix;
  *out_in_place = true;
  return ffi::status::ok;
}

OSStatus DoIOOperation(DriverRef driver, ObjectId, ObjectId stream, std::uint32_t,
                       std::uint32_t operation, std::uint32_t frames, const ffi::IoCycleInfo* cycle,
                       void* main_buffer, void*) {
  if (!is_driver(driver)) return ffi::status::bad_object;
  const auto object = decode(stream);
  if (!object || object->kind != Kind::stream) return ffi::status::bad_object;
  ring::Ring* ring = slot(object->slot).ring.load(std::memory_order_acquire);
  if (ring == nullptr || cycle == nullptr || main_buffer == nullptr) return ffi::status::ok;
  const std::size_t samples = std::size_t{frames} * 2;
  // Played sound is placed by the output time and read back by the input time of the
  // same clock, so a frame comes out of the input at the sample time it went in.
  if (operation == ffi::io_operation::write_mix && !object->input) {
    ring->write(static_cast<const float*>(main_buffer), samples, cycle->mOutputTime.mSampleTime);
  } else if (operation == ffi::io_operation::read_input && object->input) {
    ring->read(static_cast<float*>(main_buffer), samples, cycle->mInputTime.mSampleTime);
  }
  return ffi::status::ok;
}

}  // namespace quellora_hal::driver
