// The source manager's operations behind the control requests, and the status
// of every saved source.
#include <chrono>

#include "quellora_pair/pair.hpp"
#include "quellora_text/ascii.hpp"
#include "quellora_text/text.hpp"
#include "sources/manager.hpp"

namespace quellora::sources {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
using quellora_text::pick;

namespace {

std::string no_source(const std::string& id) {
  return pick("source " + id + " does not exist", "sumber " + id + " tidak ada");
}

// Builds an id from the wall clock: nanoseconds since the epoch, written in lowercase hex. A clock
// at or before the epoch gives "0", because the loop below would leave the text empty.
std::string new_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  unsigned __int128 n = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    // The lowest digit comes out first, so each one goes in at the front: 47 gives "f" (47 & 15 =
    // 15), then 2 gives "2f".
    out.insert(out.begin(), "0123456789abcdef"[static_cast<int>(n & 15)]);
    n >>= 4;
  }
  return out;
}

}  // namespace

// Adds or replaces a source by id. The checks and the virtual device come before the list is
// touched, so a refused name or a failed device leaves the saved sources as they were.
std::expected<void, std::string> Manager::save(proto::SourceConfig source) {
  if (quellora_text::trim(source.name).empty())
    return std::unexpected(pick("the source name is empty", "nama sumber kosong"));
  // An empty id marks a new source; it needs its id before the search below.
  if (source.id.empty()) source.id = new_id();
  if (source.audio_out)
    if (auto* v = std::get_if<proto::audio_output::NewVirtual>(&*source.audio_out)) {
      if (!deps_.ensure_device)
        return std::unexpected(pick(
            "the Quellora virtual audio driver is not installed; install it from the output "
            "section first",
            "driver audio virtual Quellora belum terpasang; pasang dulu dari bagian Keluaran"));
      if (auto made = deps_.ensure_device(v->name); !made) return std::unexpected(made.error());
    }
  {
    std::lock_guard lock(configs_mutex_);
    bool replaced = false;
    // Replacing in place keeps the source's position in the list, which snapshot() and
    // device_user() follow.
    for (auto& s : configs_)
      if (s.id == source.id) {
        s = source;
        replaced = true;
        break;
      }
    if (!replaced) configs_.push_back(source);
  }
  return persist();
}

std::expected<void, std::string> Manager::remove(const std::string& id) {
  {
    std::lock_guard lock(configs_mutex_);
    auto removed =
        std::erase_if(configs_, [&](const proto::SourceConfig& s) { return s.id == id; });
    // An unknown id returns here, so nothing is persisted when nothing changed.
    if (removed == 0) return std::unexpected(no_source(id));
  }
  return persist();
}

std::expected<void, std::string> Manager::listen(const std::string& id, bool on) {
  auto rt = runtime(id);
  // A source without a runtime gets this same answer, even if it is saved.
  if (!rt) return std::unexpected(no_source(id));
  deps_.receive->set_listen(rt->audio_route, on);
  return {};
}

std::expected<void, std::string> Manager::show_window(const std::string& id) {
  auto rt = runtime(id);
  if (!rt) return std::unexpected(no_source(id));
  if (!deps_.receive->snapshot(rt->video_route).source)
    return std::unexpected(pick("no picture from this source yet, so its window does not exist yet",
                                "belum ada gambar dari sumber ini, jadi window-nya belum ada"));
  deps_.receive->want_front(rt->video_route);
  return {};
}

// Merges what this PC measured on both routes with what the sender reported. It reads clients_
// without locking it, so the caller must hold clients_mutex_, as snapshot() does.
proto::RouteStats Manager::stats(const Runtime& rt) {
  auto v = deps_.receive->snapshot(rt.video_route);
  auto a = deps_.receive->snapshot(rt.audio_route);
  std::optional<proto::RouteStats> sender;
  std::optional<float> rtt;
  // Without a current stream, its client or a matching route, the sender's figures stay 0; the
  // round trip needs only the client.
  if (rt.current_stream) {
    auto it = clients_.find(rt.current_stream->key);
    if (it != clients_.end()) {
      std::lock_guard lock(it->second->shared().mutex);
      auto& st = it->second->shared().state;
      for (auto& r : st.routes)
        if (r.id == rt.current_stream->route_id) {
          sender = r.stats;
          break;
        }
      rtt = st.rtt_ms;
    }
  }
  proto::RouteStats s;
  s.video_fps = v.video_fps;
  // The audio route's bitrate is counted in, so this is the total for the source.
  s.video_mbps = v.video_mbps + a.video_mbps;
  s.encode_ms = sender ? sender->encode_ms : 0;
  s.frames_dropped = sender ? sender->frames_dropped : 0;
  // The receiver's dropped frames are reported as lost; frames_dropped above holds the sender's
  // own count.
  s.frames_lost = v.frames_dropped;
  s.packets_lost = v.packets_lost + a.packets_lost;
  s.packets_reordered = v.packets_reordered + a.packets_reordered;
  s.audio_chunks_per_s = a.audio_chunks_per_s;
  s.audio_buffer_ms = a.audio_buffer_ms;
  s.audio_underruns = a.audio_underruns;
  // Needs both offsets. With 45000 µs for video and 30000 µs for audio the result is 15.0 ms; it
  // turns negative when the audio offset is larger.
  if (v.offset_us && a.offset_us)
    s.video_late_ms = static_cast<float>(*v.offset_us - *a.offset_us) / 1000.0f;
  s.sync_auto_ms = a.sync_auto_ms;
  s.rtt_ms = rtt;
  return s;
}

// Returns the configs and one status for each, in the same order. Locks are taken as runtimes,
// then clients, then a client's own state inside stats(); choose_addr() also takes clients before
// state, and reversing that order could deadlock.
std::pair<std::vector<proto::SourceConfig>, std::vector<proto::SourceStatus>> Manager::snapshot() {
  auto list = configs();
  std::vector<proto::SourceStatus> status;
  std::lock_guard runtimes_lock(runtimes_mutex_);
  std::lock_guard clients_lock(clients_mutex_);
  for (auto& source : list) {
    proto::SourceStatus st;
    st.id = source.id;
    auto it = runtimes_.find(source.id);
    if (it == runtimes_.end()) {
      st.state = proto::RouteState::stopped;
      status.push_back(std::move(st));
      continue;
    }
    auto& rt = it->second;
    st.state = rt.state;
    st.error = rt.error;
    // The runtime's own error wins, then the video route's, then the audio route's.
    if (!st.error) st.error = deps_.receive->snapshot(rt.video_route).error;
    if (!st.error) st.error = deps_.receive->snapshot(rt.audio_route).error;
    st.stats = stats(rt);
    st.listening = deps_.receive->listening(rt.audio_route);
    if (std::holds_alternative<proto::source_kind::Game>(source.kind) && rt.current_stream &&
        rt.current_game)
      st.current = rt.current_game->process;
    status.push_back(std::move(st));
  }
  return {std::move(list), std::move(status)};
}

// True only when the source is already saved and differs at most in enabled and sync_offset_ms.
// Those two are copied onto the saved config and the whole is compared, so switching enabled
// passes, but switching it and renaming the source does not.
bool Manager::phone_may_save(const proto::SourceConfig& source) {
  std::lock_guard lock(configs_mutex_);
  for (auto& s : configs_)
    if (s.id == source.id) {
      auto copy = s;
      copy.enabled = source.enabled;
      copy.sync_offset_ms = source.sync_offset_ms;
      return copy == source;
    }
  return false;
}

// Finds the first source in list order that plays to this device. A NewVirtual output counts by
// its name, the same name save() gives to ensure_device.
std::optional<std::string> Manager::device_user(const std::string& device) {
  std::lock_guard lock(configs_mutex_);
  for (auto& s : configs_) {
    if (!s.audio_out) continue;
    if (auto* d = std::get_if<proto::audio_output::Device>(&*s.audio_out); d && d->name == device)
      return s.name;
    if (auto* v = std::get_if<proto::audio_output::NewVirtual>(&*s.audio_out);
        v && v->name == device)
      return s.name;
  }
  return std::nullopt;
}

// Success means the request was handed to the client, not that the other PC agreed; the state
// stays at asking until something else changes it.
std::expected<void, std::string> Manager::pair_begin(const std::string& peer_id) {
  auto address = peer_addr(peer_id);
  if (!address) return std::unexpected(address.error());
  auto client = client_for(peer_id, *address, false);
  client.send(rq::PairRequest{deps_.pairing->own_id(), deps_.pairing->own_name()});
  deps_.pairing->set_outgoing(peer_id, proto::PairOutgoingState::asking, std::nullopt);
  return {};
}

std::expected<void, std::string> Manager::pair_pin(const std::string& peer_id,
                                                   const std::string& pin) {
  const std::string digits(quellora_text::trim(pin));
  bool ok = digits.size() == 6;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return std::unexpected(pick("the PIN must be 6 digits", "PIN harus 6 angka"));
  auto address = peer_addr(peer_id);
  if (!address) return std::unexpected(address.error());
  auto client = client_for(peer_id, *address, false);
  auto own = deps_.pairing->own_id();
  auto [exchange, message] = deps_.pairing->start_exchange(digits, own, peer_id);
  {
    // The exchange must be stored before the message goes out, or a quick reply could find none to
    // continue.
    std::lock_guard lock(client.shared().mutex);
    client.shared().state.exchange = std::move(exchange);
  }
  client.send(rq::PairStep{own, quellora_pair::hex(message)});
  deps_.pairing->set_outgoing(peer_id, proto::PairOutgoingState::checking, std::nullopt);
  return {};
}

}  // namespace quellora::sources
