#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "recv/deps.hpp"
#include "recv/snapshot.hpp"
#include "sources/links.hpp"

// The state the receive loop shares with the control side: stream keys, what each route is shown
// or played on, per-route statistics of the last second, audio delays and the route request sets.
namespace quellora::recv {

namespace route_out {
struct Video {
  std::string title;
  VideoOutput output;
  bool operator==(const Video&) const = default;
};
struct Audio {
  std::optional<std::string> device;  // absent: the default output
  bool operator==(const Audio&) const = default;
};
}  // namespace route_out
using RouteOut = std::variant<route_out::Video, route_out::Audio>;

struct AudioSync {
  std::int32_t delay_ms = 0;
  std::uint16_t video_route = 0;
  bool operator==(const AudioSync&) const = default;
};

// Implements the receive side the source manager and the route registry see.
class ReceiveShared final : public sources::ReceiveSide {
 public:
  static std::shared_ptr<ReceiveShared> create(std::uint32_t audio_buffer_ms);

  // The media receiver reads it once per datagram; the source manager fills it.
  KeyTable keys;
  // Base audio buffer in ms; plain loads and stores.
  std::atomic<std::uint32_t> audio_buffer_ms{0};

  // A copy of the route's registration, or the default for the frame kind: kind 1 a window
  // titled "Quellora: video", any other kind the default audio output.
  RouteOut output_for(std::uint16_t route, std::uint8_t kind) const;
  // A released route stays closed until it is registered again: what still arrives for it
  // is dropped and never opens an output.
  bool closed(std::uint16_t route) const;
  void want_front(std::uint16_t route) override;
  void want_keyframe(std::uint16_t route);
  std::set<std::uint16_t> take_keyframe_wants() override;
  bool wait_keyframe_wants(const std::stop_token& stop) override;
  // Closes the route (its key and registration go with it), stops listening, then queues
  // the teardown of its outputs.
  void release(std::uint16_t route) override;
  RouteSnapshot snapshot(std::uint16_t route) const override;

  // Control side: registrations, delays and listening.
  void set_output(std::uint16_t route, std::optional<RouteOut> out);
  void set_sync(std::uint16_t route, std::optional<AudioSync> sync);
  void set_listen(std::uint16_t route, bool on) override;

  // The source manager's registrations, in its own terms.
  void set_video(std::uint16_t route, const std::string& title,
                 const quellora_protocol::VideoOutput& output) override;
  void set_audio(std::uint16_t route, const std::optional<std::string>& device) override;
  void clear_output(std::uint16_t route) override;
  void set_sync(std::uint16_t audio_route, std::optional<std::int32_t> delay_ms,
                std::uint16_t video_route) override;
  void set_key(std::uint16_t route,
               std::optional<quellora_transport::crypto::MediaKey> key) override;

  // Receive loop side.
  std::optional<AudioSync> sync_of(std::uint16_t route) const;
  std::map<std::uint16_t, AudioSync> sync_copy() const;
  bool listening(std::uint16_t route) const override;
  std::set<std::uint16_t> take_front();
  std::set<std::uint16_t> take_released();
  void replace_snapshots(std::map<std::uint16_t, RouteSnapshot> table);

 private:
  mutable std::mutex outputs_mu_, snapshots_mu_, sync_mu_, wants_mu_, listen_mu_, front_mu_,
      released_mu_;
  std::map<std::uint16_t, RouteOut> outputs_;
  std::map<std::uint16_t, RouteSnapshot> snapshots_;
  std::map<std::uint16_t, AudioSync> sync_;
  std::set<std::uint16_t> keyframe_wants_, listen_, front_, released_;
  std::set<std::uint16_t> closed_;  // guarded by outputs_mu_
  std::condition_variable_any wants_raised_;
};

}  // namespace quellora::recv
