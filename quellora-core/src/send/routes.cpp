/*
 * Starts, lists, samples and stops send routes, which live in one list guarded by a mutex.
 * start_send checks the request, starts a pipeline and only then adds the route. Stopping takes
 * routes out under the lock and halts them after releasing it, because a halt joins threads.
 * sample_routes calls sample_once about once a second, which ends routes whose owner has gone
 * quiet and turns the pipelines' running totals into rates. routes() then reports those stored
 * figures, with one extra row for the receiving side when it has a source.
 */
#include "send/routes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/tcp.hpp"
#include "platform/platform.hpp"
#include "quellora_pair/pair.hpp"
#include "quellora_text/text.hpp"
#include "send/send_file.hpp"

namespace quellora::serve {

namespace proto = quellora_protocol;
namespace ev = quellora_protocol::event;
using proto::RouteState;
using quellora_text::pick;

namespace {

ev::Error error_event(std::string text) { return ev::Error{std::move(text)}; }

std::string must_encrypt() {
  return pick("streams to another PC must be encrypted; update Quellora on both PCs",
              "stream ke PC lain wajib terenkripsi; perbarui Quellora di kedua PC");
}

std::string no_media_key() {
  return pick("could not create the media key", "kunci media tidak bisa dibuat");
}

// A decimal unsigned 16-bit number with at most one leading "+".
std::optional<std::uint16_t> port_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Five characters at most keep v below 100000, so it cannot overflow before the range check.
  // Leading zeros count: "00080" gives 80, while "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// The pipeline's pointer is converted to one for the base class, so the route code depends on
// RoutePipeline alone and another start function can take its place.
SendParts real_send_parts(std::shared_ptr<calibrate::Recorder> recorder) {
  SendParts parts;
  parts.window_title = [](std::uint64_t id) { return platform::window_title(id); };
  parts.parse_dest = [](std::string_view text) { return net::parse_dest(text); };
  parts.start = [](send::SendSettings settings)
      -> std::expected<std::unique_ptr<RoutePipeline>, std::string> {
    auto p = send::SendPipeline::start(std::move(settings));
    if (!p) return std::unexpected(p.error());
    return std::unique_ptr<RoutePipeline>(std::move(*p));
  };
  parts.recorder = std::move(recorder);
  return parts;
}

// Has three outcomes: an error, a success holding no key, which means an unencrypted stream, and a
// success holding a key. Callers must therefore test the outer and the inner value separately.
std::expected<std::optional<MediaKey>, std::string> key_rule(
    const proto::request::StartSend& request, const Requester& from,
    const StreamKeyFn& stream_key) {
  if (!request.key_nonce) {
    // Going without a nonce is allowed only for a requester that is trusted and is not a peer;
    // everyone else must encrypt.
    if (from.trusted && !from.peer) return std::optional<MediaKey>{};
    return std::unexpected(must_encrypt());
  }
  if (!from.peer) return std::unexpected(must_encrypt());
  // A nonce shorter than 16 bytes, or one key for both routes, would repeat
  // ChaCha20 nonces across streams.
  auto nonce = quellora_pair::decode(*request.key_nonce);
  // The length is checked after decoding, so 16 counts bytes and not characters of text.
  if (!nonce || nonce->size() < 16) return std::unexpected(no_media_key());
  if (request.video_route == request.audio_route)
    return std::unexpected(
        pick("an encrypted stream needs two different routes for video and audio",
             "stream terenkripsi butuh dua rute berbeda untuk video dan audio"));
  // An unset stream_key function is treated like one that found no key, so the request fails and
  // does not go on unencrypted.
  auto key = stream_key ? stream_key(*from.peer, *nonce) : std::nullopt;
  if (!key) return std::unexpected(no_media_key());
  return std::optional<MediaKey>(*key);
}

// Fills in the requester's own IP when the text is only a port: ":5004" becomes that IP with port
// 5004. Anything else, including a bad port, a missing IP or another address family, comes back
// unchanged and is left for parse_dest to judge.
std::string complete_dest(const std::string& to, const std::optional<sockaddr_storage>& ip) {
  if (!to.starts_with(':') || !ip) return to;
  auto port = port_number(std::string_view(to).substr(1));
  if (!port) return to;
  // A copy, so writing the port does not change the caller's address.
  auto addr = *ip;
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(*port);
  else if (addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(*port);
  else
    return to;
  return tcp::address_text(addr);
}

proto::Event start_send(Routes& routes, const SendParts& parts,
                        const proto::request::StartSend& request, const Requester& from,
                        const StreamKeyFn& stream_key) {
  // The key rule and the destination rule come before the tag is looked at, so a request they
  // refuse leaves the running route with that tag alone.
  auto key = key_rule(request, from, stream_key);
  if (!key) return error_event(key.error());
  // A paired computer may only have streams sent to itself.
  if (from.peer && !request.to.starts_with(':'))
    return error_event(pick("a stream for another PC may only go to that PC itself",
                            "stream untuk PC lain hanya boleh ke PC itu sendiri"));
  std::string to = complete_dest(request.to, from.ip);

  // The old route with this tag is fully halted before the new pipeline starts, so the two do not
  // overlap. A request refused after this point has already ended the old one.
  if (request.tag)
    stop_routes(
        routes, [&](const SendRoute& r) { return r.tag == request.tag; },
        "diganti permintaan baru");

  auto dest = parts.parse_dest(to);
  if (!dest) return error_event(dest.error());

  std::optional<std::string> title;
  if (request.window) {
    title = parts.window_title(*request.window);
    if (!title)
      return error_event(pick("that window no longer exists; reload the source list",
                              "window itu sudah tidak ada; muat ulang daftar sumber"));
  } else if (!request.audio) {
    return error_event(
        pick("the source has neither video nor audio", "sumber tanpa video dan tanpa audio"));
  }

  std::optional<std::string> audio_label;
  std::optional<quellora_capture::mac::audio::Source> audio;
  if (request.audio) {
    // Each kind of audio selection gives a label and a matching source; the last branch takes
    // whatever is neither an app nor an output as a microphone.
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, proto::audio_select::App>) {
            audio_label = "audio PID " + std::to_string(a.pid);
            audio = quellora_capture::mac::audio::Source::app(a.pid);
          } else if constexpr (std::is_same_v<A, proto::audio_select::Output>) {
            audio_label = "audio device";
            audio = quellora_capture::mac::audio::Source::device(a.device_id);
          } else {
            audio_label = "mic";
            audio = quellora_capture::mac::audio::Source::mic(a.device_id);
          }
        },
        *request.audio);
  }
  // At least one of the two is set, because a request with neither was refused above; that is what
  // allows the last dereference. A window titled "Notes" with a microphone gives "Notes + mic".
  std::string label = title && audio_label ? *title + " + " + *audio_label
                      : title              ? *title
                                           : *audio_label;

  send::SendSettings settings;
  settings.window = request.window;
  settings.audio = audio;
  settings.output = *dest;
  settings.recorder = parts.recorder;
  // Values out of range are pulled in and not refused: a bitrate of 0 becomes 1 and 900 becomes
  // 500, and an fps of 1000 becomes 240.
  settings.bitrate_mbps = std::clamp<std::uint32_t>(request.bitrate_mbps, 1, 500);
  settings.fps = std::clamp<std::uint32_t>(request.fps, 1, 240);
  settings.video_route = request.video_route;
  settings.audio_route = request.audio_route;
  settings.codec = request.codec;
  settings.key = *key;
  auto pipeline = parts.start(std::move(settings));
  if (!pipeline) return error_event(pipeline.error());

  SendRoute route;
  route.id = routes.next_route.fetch_add(1);
  route.label = std::move(label);
  sockaddr_storage raw{};
  // Copies no more than either side holds; the rest of raw stays zero.
  std::memcpy(&raw, dest->raw(), std::min<std::size_t>(dest->size(), sizeof raw));
  route.peer = tcp::ip_text(raw);
  route.tag = request.tag;
  route.owner = from.conn;
  // The pipeline is already running, so its totals may no longer be zero. Storing them as the
  // baseline makes the first sample count only what came after: with 3 frames sent by now, a total
  // of 63 counts as 60.
  auto c = (*pipeline)->counters();
  route.last_video_frames = c.video_frames;
  route.last_video_bytes = c.video_bytes;
  route.last_audio_chunks = c.audio_chunks;
  route.last_encode_us = c.encode_us;
  route.last_frames_encoded = c.frames_encoded;
  route.video_route = request.video_route;
  route.pipeline = std::move(*pipeline);
  // Read before the route is moved into the list.
  const auto id = route.id;
  {
    std::lock_guard lock(routes.mutex);
    routes.list.push_back(std::move(route));
  }
  return ev::Started{id, request.tag};
}

// Splits the list into kept and stopped routes, leaving the kept ones in order. The rule runs
// while routes.mutex is held, so it must not call anything that takes that mutex. Each pipeline is
// halted outside the lock, so listing and sampling do not wait for its threads.
void stop_routes(Routes& routes, const std::function<bool(const SendRoute&)>& rule,
                 std::string_view reason) {
  std::vector<SendRoute> stopped;
  {
    std::lock_guard lock(routes.mutex);
    std::vector<SendRoute> kept;
    for (auto& r : routes.list) (rule(r) ? stopped : kept).push_back(std::move(r));
    routes.list = std::move(kept);
  }
  for (auto& r : stopped) {
    // A string_view need not end in a null byte, so its length is passed along with the pointer.
    std::printf("route  : %u (%s) dihentikan: %.*s\n", r.id, r.label.c_str(),
                static_cast<int>(reason.size()), reason.data());
    std::fflush(stdout);
    if (r.pipeline) r.pipeline->halt();
  }
}

// The route leaves the list before it is halted, so a second call with the same id gets the error
// and not a second halt.
std::expected<void, std::string> stop_route(Routes& routes, std::uint32_t id) {
  std::optional<SendRoute> found;
  {
    std::lock_guard lock(routes.mutex);
    for (auto it = routes.list.begin(); it != routes.list.end(); ++it)
      if (it->id == id) {
        found = std::move(*it);
        routes.list.erase(it);
        // The erase invalidates the iterator, so the loop must end here; ids come from a counter,
        // so there is no second match to look for.
        break;
      }
  }
  if (!found)
    return std::unexpected(pick("route " + std::to_string(id) + " does not exist",
                                "route " + std::to_string(id) + " tidak ada"));
  if (found->pipeline) found->pipeline->halt();
  return {};
}

// An unknown id does nothing. Holding the lock keeps the route from being removed and its pipeline
// destroyed during the call.
void request_keyframe(Routes& routes, std::uint32_t id) {
  std::lock_guard lock(routes.mutex);
  for (auto& r : routes.list)
    if (r.id == id && r.pipeline) r.pipeline->request_keyframe();
}

void sample_once(Routes& routes, const HeardFn& heard, Instant now, double interval_s) {
  // stop_routes takes routes.mutex itself, so it must be done before the lock below.
  stop_routes(
      routes,
      [&](const SendRoute& r) {
        auto last = heard(r.owner);
        // A count of 14 seconds keeps the route and 15 ends it. An owner with no time on record
        // ends it as well.
        return !last || whole_seconds(*last, now) > 14;
      },
      "PC tujuan tidak terdengar");
  std::lock_guard lock(routes.mutex);
  for (auto& r : routes.list) {
    if (!r.pipeline) continue;
    // A pipeline keeps its first error, so the state stays failed in later samples. The route
    // remains in the list with its error until something stops it.
    if (auto e = r.pipeline->error()) {
      r.state = RouteState::failed;
      r.error = *e;
    }
    auto c = r.pipeline->counters();
    proto::RouteStats s;
    // With no time passed the rates stay at their defaults, which avoids a division by zero.
    if (interval_s > 0) {
      s.video_fps = proto::finite_or_zero(static_cast<float>(
          static_cast<double>(c.video_frames - r.last_video_frames) / interval_s));
      // Bytes to megabits per second: 2,500,000 new bytes over 2 seconds are 20 megabits, so 10.
      s.video_mbps = proto::finite_or_zero(static_cast<float>(
          static_cast<double>(c.video_bytes - r.last_video_bytes) * 8 / 1e6 / interval_s));
      s.audio_chunks_per_s = proto::finite_or_zero(static_cast<float>(
          static_cast<double>(c.audio_chunks - r.last_audio_chunks) / interval_s));
    }
    // The encoder's average time per frame over the interval, and its drops so far.
    if (c.frames_encoded > r.last_frames_encoded) {
      // Microseconds to milliseconds per frame: 180,000 more over 60 new frames gives 3. The
      // condition above ensures there is a frame to divide by.
      s.encode_ms = proto::finite_or_zero(
          static_cast<float>(static_cast<double>(c.encode_us - r.last_encode_us) / 1000.0 /
                             static_cast<double>(c.frames_encoded - r.last_frames_encoded)));
    }
    s.frames_dropped = c.frames_dropped;
    r.stats = s;
    // The totals become the baseline for the next call, so they must be stored after the
    // differences above are taken.
    r.last_video_frames = c.video_frames;
    r.last_video_bytes = c.video_bytes;
    r.last_audio_chunks = c.audio_chunks;
    r.last_encode_us = c.encode_us;
    r.last_frames_encoded = c.frames_encoded;
  }
}

// Never returns, so it needs a thread of its own.
void sample_routes(Routes& routes, HeardFn heard, Clock& clock) {
  Instant start = clock.now();
  for (;;) {
    clock.sleep(std::chrono::milliseconds(1000));
    Instant now = clock.now();
    // The measured time is used and not the nominal second, as a sleep can run over: 63 frames in
    // 1.05 seconds are still 60 per second.
    double interval = std::chrono::duration<double>(now - start).count();
    start = now;
    sample_once(routes, heard, now, interval);
  }
}

// Copies the send routes under the lock and releases it before asking the receiving side. A null
// receive gives the send routes alone.
proto::Event routes(Routes& routes, sources::ReceiveSide* receive) {
  ev::Routes out;
  {
    std::lock_guard lock(routes.mutex);
    for (auto& r : routes.list)
      out.routes.push_back(proto::RouteInfo{r.id, proto::Direction::send, r.label, r.peer, r.state,
                                            r.error, r.stats, r.tag});
  }
  if (!receive) return out;
  auto v = receive->snapshot(1);
  auto a = receive->snapshot(2);
  // Without a source for video or audio there is nothing to show, so no receive row is added. Past
  // this point at least one is set, which the peer line below relies on.
  if (!v.source && !a.source) return out;
  proto::RouteInfo row;
  row.id = 0;
  row.direction = proto::Direction::receive;
  row.label = std::string(proto::receive_row_label);
  row.peer = v.source ? *v.source : *a.source;
  row.state = v.active || a.active ? RouteState::running : RouteState::stopped;
  row.error = v.error ? v.error : a.error;
  auto& s = row.stats;
  // Positive when the video offset is the larger: 45,000 against 5,000 microseconds gives 40 ms.
  // It is set only when both offsets are known.
  if (v.offset_us && a.offset_us)
    s.video_late_ms = static_cast<float>(*v.offset_us - *a.offset_us) / 1000.0f;
  s.frames_lost = v.frames_dropped;
  // Packet figures are summed over both streams, while lost frames come from video alone and
  // underruns from audio alone.
  s.packets_lost = v.packets_lost + a.packets_lost;
  s.packets_reordered = v.packets_reordered + a.packets_reordered;
  s.audio_underruns = a.audio_underruns;
  s.video_fps = v.video_fps;
  s.video_mbps = v.video_mbps + a.video_mbps;
  s.audio_chunks_per_s = a.audio_chunks_per_s;
  s.audio_buffer_ms = a.audio_buffer_ms;
  out.routes.push_back(std::move(row));
  return out;
}

}  // namespace quellora::serve
