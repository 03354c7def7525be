/*
 * Keeps one table or set per concern, each behind its own mutex, so the receive loop and the
 * control side block each other only when they touch the same one. Registrations and listening are
 * looked up by route, while requests (keyframes, window to front, teardown) pile up in sets that
 * the other side empties in one take. No method here holds two of these mutexes at once, so there
 * is no lock order to keep.
 */
#include "recv/shared.hpp"

#include <utility>

#include "quellora_transport/header.hpp"

namespace quellora::recv {

std::shared_ptr<ReceiveShared> ReceiveShared::create(std::uint32_t audio_buffer_ms) {
  auto s = std::make_shared<ReceiveShared>();
  // Relaxed is enough: the number stands alone and no other data is published through it.
  s->audio_buffer_ms.store(audio_buffer_ms, std::memory_order_relaxed);
  return s;
}

// A registration wins over `kind`, which only picks the default for an unregistered route. The
// result is a copy, so it stays valid after the lock is gone.
RouteOut ReceiveShared::output_for(std::uint16_t route, std::uint8_t kind) const {
  {
    std::lock_guard lock(outputs_mu_);
    if (auto it = outputs_.find(route); it != outputs_.end()) return it->second;
  }
  if (kind == quellora_transport::kKindVideo)
    return route_out::Video{"Quellora: video", video_output::Window{}};
  return route_out::Audio{};
}

bool ReceiveShared::closed(std::uint16_t route) const {
  std::lock_guard lock(outputs_mu_);
  return closed_.contains(route);
}

void ReceiveShared::want_front(std::uint16_t route) {
  std::lock_guard lock(front_mu_);
  front_.insert(route);
}

// The want is stored under the lock before the notify, so a waiter either sees it in its check or
// is woken by it.
void ReceiveShared::want_keyframe(std::uint16_t route) {
  {
    std::lock_guard lock(wants_mu_);
    keyframe_wants_.insert(route);
  }
  wants_raised_.notify_all();
}

// True means at least one want is pending, and it stays in the set until `take_keyframe_wants`
// removes it. False means stop was requested while the set was empty.
bool ReceiveShared::wait_keyframe_wants(const std::stop_token& stop) {
  std::unique_lock lock(wants_mu_);
  return wants_raised_.wait(lock, stop, [&] { return !keyframe_wants_.empty(); });
}

// Wants form a set, so three requests for one route between two takes come out as a single entry.
std::set<std::uint16_t> ReceiveShared::take_keyframe_wants() {
  std::lock_guard lock(wants_mu_);
  return std::exchange(keyframe_wants_, {});
}

void ReceiveShared::release(std::uint16_t route) {
  // Closed before the teardown is queued: once the loop has torn the outputs down, no
  // datagram still in flight can build them again.
  {
    std::lock_guard lock(outputs_mu_);
    outputs_.erase(route);
    closed_.insert(route);
  }
  keys.set(route, std::nullopt);
  {
    std::lock_guard lock(listen_mu_);
    listen_.erase(route);
  }
  std::lock_guard lock(released_mu_);
  released_.insert(route);
}

RouteSnapshot ReceiveShared::snapshot(std::uint16_t route) const {
  std::lock_guard lock(snapshots_mu_);
  if (auto it = snapshots_.find(route); it != snapshots_.end()) return it->second;
  return {};
}

// An absent `out` drops the registration but leaves `closed_` alone, so an open route falls back
// to the default output. Only `release` closes a route.
void ReceiveShared::set_output(std::uint16_t route, std::optional<RouteOut> out) {
  std::lock_guard lock(outputs_mu_);
  if (out) {
    outputs_[route] = std::move(*out);
    closed_.erase(route);  // registered again: open
  } else {
    outputs_.erase(route);
  }
}

void ReceiveShared::set_sync(std::uint16_t route, std::optional<AudioSync> sync) {
  std::lock_guard lock(sync_mu_);
  if (sync)
    sync_[route] = *sync;
  else
    sync_.erase(route);
}

void ReceiveShared::set_listen(std::uint16_t route, bool on) {
  std::lock_guard lock(listen_mu_);
  if (on)
    listen_.insert(route);
  else
    listen_.erase(route);
}

std::optional<AudioSync> ReceiveShared::sync_of(std::uint16_t route) const {
  std::lock_guard lock(sync_mu_);
  if (auto it = sync_.find(route); it != sync_.end()) return it->second;
  return std::nullopt;
}

std::map<std::uint16_t, AudioSync> ReceiveShared::sync_copy() const {
  std::lock_guard lock(sync_mu_);
  return sync_;
}

bool ReceiveShared::listening(std::uint16_t route) const {
  std::lock_guard lock(listen_mu_);
  return listen_.contains(route);
}

std::set<std::uint16_t> ReceiveShared::take_front() {
  std::lock_guard lock(front_mu_);
  return std::exchange(front_, {});
}

std::set<std::uint16_t> ReceiveShared::take_released() {
  std::lock_guard lock(released_mu_);
  return std::exchange(released_, {});
}

// Replaces the whole table: a route missing from the new one reads back as a default snapshot.
// After the swap the old entries live in the parameter and are destroyed once the lock is
// released.
void ReceiveShared::replace_snapshots(std::map<std::uint16_t, RouteSnapshot> table) {
  std::lock_guard lock(snapshots_mu_);
  snapshots_.swap(table);
}

void ReceiveShared::set_video(std::uint16_t route, const std::string& title,
                              const quellora_protocol::VideoOutput& output) {
  set_output(route, RouteOut{route_out::Video{title, output}});
}

void ReceiveShared::set_audio(std::uint16_t route, const std::optional<std::string>& device) {
  set_output(route, RouteOut{route_out::Audio{device}});
}

void ReceiveShared::clear_output(std::uint16_t route) { set_output(route, std::nullopt); }

// A delay of 0 is still an entry; only an absent delay removes it, and `video_route` is then
// ignored.
void ReceiveShared::set_sync(std::uint16_t audio_route, std::optional<std::int32_t> delay_ms,
                             std::uint16_t video_route) {
  if (delay_ms)
    set_sync(audio_route, AudioSync{*delay_ms, video_route});
  else
    set_sync(audio_route, std::nullopt);
}

void ReceiveShared::set_key(std::uint16_t route,
                            std::optional<quellora_transport::crypto::MediaKey> key) {
  keys.set(route, std::move(key));
}

}  // namespace quellora::recv
