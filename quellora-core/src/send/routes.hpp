#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/request.hpp"
#include "send/pipeline.hpp"
#include "sources/links.hpp"

// The send-route registry: the streams this node sends because a control
// client asked for them, their admission, their silence rule and their
// statistics.
namespace quellora::serve {

using quellora::Instant;
using quellora_transport::crypto::MediaKey;

using send::PipelineCounters;
using send::RoutePipeline;

struct SendRoute {
  std::string label;
  std::string peer;
  std::optional<std::string> tag;
  std::optional<std::string> error;
  std::unique_ptr<RoutePipeline> pipeline;
  quellora_protocol::RouteStats stats;
  std::uint64_t owner = 0;
  std::uint64_t last_video_frames = 0;
  std::uint64_t last_video_bytes = 0;
  std::uint64_t last_audio_chunks = 0;
  std::uint64_t last_encode_us = 0;
  std::uint64_t last_frames_encoded = 0;
  std::uint32_t id = 0;
  std::uint16_t video_route = 0;
  quellora_protocol::RouteState state = quellora_protocol::RouteState::running;
};

// The node's list of send routes with its lock and its id counter.
struct Routes {
  std::mutex mutex;
  std::vector<SendRoute> list;
  std::atomic<std::uint32_t> next_route{1};
};

// What starting a route reaches outside the registry.
struct SendParts {
  std::function<std::optional<std::string>(std::uint64_t window)> window_title;
  std::function<std::expected<quellora_transport::SocketAddress, std::string>(std::string_view)>
      parse_dest;
  std::function<std::expected<std::unique_ptr<RoutePipeline>, std::string>(send::SendSettings)>
      start;
  std::shared_ptr<calibrate::Recorder> recorder;
};

// The platform's window titles, the destination parser and real pipelines.
SendParts real_send_parts(std::shared_ptr<calibrate::Recorder> recorder);

// What the registry needs to know about the requesting connection.
struct Requester {
  bool trusted = false;
  std::optional<std::string> peer;  // logged-in paired computer
  std::uint64_t conn = 0;
  std::optional<sockaddr_storage> ip;
};

// The stream key of a logged-in peer for a decoded key nonce; none when the
// peer has no pair key.
using StreamKeyFn =
    std::function<std::optional<MediaKey>(const std::string& peer, std::span<const std::uint8_t>)>;

// The key rule: no key for a trusted local client without a nonce, the
// derived key for a logged-in peer with one, the refusal text otherwise.
std::expected<std::optional<MediaKey>, std::string> key_rule(
    const quellora_protocol::request::StartSend& request, const Requester& from,
    const StreamKeyFn& stream_key);

// ":{port}" becomes the requester's address with that port; anything else stays.
std::string complete_dest(const std::string& to, const std::optional<sockaddr_storage>& ip);

// Admits and starts one route: `started` or `error`.
quellora_protocol::Event start_send(Routes& routes, const SendParts& parts,
                                    const quellora_protocol::request::StartSend& request,
                                    const Requester& from, const StreamKeyFn& stream_key);

// Removes every route the rule selects, prints one line each and halts it.
void stop_routes(Routes& routes, const std::function<bool(const SendRoute&)>& rule,
                 std::string_view reason);

// `stop_route` of a client: "route {id} does not exist" when there is none.
std::expected<void, std::string> stop_route(Routes& routes, std::uint32_t id);
// `request_keyframe`: an unknown id does nothing.
void request_keyframe(Routes& routes, std::uint32_t id);

// When the requesting connection was last heard; none when it is gone.
using HeardFn = std::function<std::optional<Instant>(std::uint64_t conn)>;

// One sample: the silence rule, then the rates over `interval_s` seconds.
void sample_once(Routes& routes, const HeardFn& heard, Instant now, double interval_s);
// The sampler thread's body: a sample every second, forever.
[[noreturn]] void sample_routes(Routes& routes, HeardFn heard, Clock& clock);

// The `routes` event: every send route, plus the row of what arrives on the
// fixed routes 1 and 2 of the command-line senders.
quellora_protocol::Event routes(Routes& routes, sources::ReceiveSide* receive);

}  // namespace quellora::serve
