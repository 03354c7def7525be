/*
 * Lets tests drive the source manager step by step and look at what it did. The fakes keep their
 * state in public members: a test sets some to script an answer and reads others to see which
 * calls arrived. FakeSender plays the remote node: serve() drains the client's request channel and
 * writes the answers into the client's shared state under its mutex. Its client must be set before
 * its methods are used, and connect() must come before serve() for requests to be answered.
 */
#pragma once

// Fakes for the source manager's neighbours: a clock that moves only when
// something sleeps, the receive side, the pairing state, and a scripted
// sending node that answers the requests queued on a client.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quellora_pair/pair.hpp"
#include "quellora_thread/thread.hpp"
#include "sources/manager.hpp"

namespace sources_test {

using namespace quellora::sources;
namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;

// Polls `f` until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F f, milliseconds limit = milliseconds(3000)) {
  // Uses the real clock, not FakeClock, because it waits for work on other threads.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return f();
}

class FakeClock final : public Clock {
 public:
  Instant now() override { return t; }
  std::int64_t wall_us() override { return 0; }
  void sleep(milliseconds d) override {
    // Time moves before the hook runs, so code called from on_sleep sees the time at the end of
    // the sleep.
    t += d;
    if (on_sleep) on_sleep();
  }
  // Starts an hour in, which leaves room to subtract shorter spans without going below the clock's
  // zero.
  Instant t = Instant{} + std::chrono::hours(1);
  std::function<void()> on_sleep;
};

// The maps and the listen set hold the current state per route, while released, front and keys_set
// log calls in order with repeats. A test can therefore check both the outcome and how often
// something was asked for.
class FakeReceive final : public ReceiveSide {
 public:
  struct Video {
    std::string title;
    proto::VideoOutput output;
  };
  void set_video(std::uint16_t r, const std::string& title, const proto::VideoOutput& o) override {
    video[r] = {title, o};
  }
  // A stored nullopt means the route was set without naming a device; a missing entry means it was
  // not set or has been cleared.
  void set_audio(std::uint16_t r, const std::optional<std::string>& d) override { audio[r] = d; }
  // Drops the video and audio targets but leaves sync, listening and key as they are.
  void clear_output(std::uint16_t r) override {
    video.erase(r);
    audio.erase(r);
  }
  // Without a delay the entry is removed and v is ignored.
  void set_sync(std::uint16_t r, std::optional<std::int32_t> delay, std::uint16_t v) override {
    if (delay)
      sync[r] = {*delay, v};
    else
      sync.erase(r);
  }
  void release(std::uint16_t r) override { released.push_back(r); }
  RouteSnapshot snapshot(std::uint16_t r) const override {
    auto it = snaps.find(r);
    // A route without a scripted snapshot reads as a default one, and the lookup adds no entry.
    return it == snaps.end() ? RouteSnapshot{} : it->second;
  }
  void set_listen(std::uint16_t r, bool on) override {
    if (on)
      listen.insert(r);
    else
      listen.erase(r);
  }
  bool listening(std::uint16_t r) const override { return listen.contains(r); }
  void want_front(std::uint16_t r) override { front.push_back(r); }
  // Empties the set as it returns it, so each want is handed out once.
  std::set<std::uint16_t> take_keyframe_wants() override { return std::exchange(wants, {}); }
  // Waits on the stop token with a 100 ms pause and does not look at wants.
  bool wait_keyframe_wants(const std::stop_token& stop) override {
    return quellora_thread::pause(stop, std::chrono::milliseconds(100));
  }
  void set_key(std::uint16_t r, std::optional<MediaKey> k) override {
    // Logged for setting and clearing alike, while keys holds just the present key.
    keys_set.push_back(r);
    if (k)
      keys.insert_or_assign(r, *k);
    else
      keys.erase(r);
  }

  std::map<std::uint16_t, Video> video;
  std::map<std::uint16_t, std::optional<std::string>> audio;
  std::map<std::uint16_t, std::pair<std::int32_t, std::uint16_t>> sync;
  std::vector<std::uint16_t> released, front, keys_set;
  std::map<std::uint16_t, RouteSnapshot> snaps;
  std::set<std::uint16_t> listen, wants;
  std::map<std::uint16_t, MediaKey> keys;
};

// A key of 32 equal bytes, easy to recognise: key_of(7) is what a finished FakeExchange yields.
inline PairKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PairKey(std::span<const std::uint8_t, 32>(bytes));
}

// The inputs choose the result: an empty message fails as malformed, an empty confirmation as a
// wrong PIN, and other input succeeds with the same key and reply bytes.
class FakeExchange final : public PairExchange {
 public:
  std::expected<std::pair<PairKey, Bytes>, std::string> finish(
      std::span<const std::uint8_t> msg, std::span<const std::uint8_t> confirm) override {
    if (msg.empty()) return std::unexpected(std::string("pesan pairing tidak sah: WrongLength"));
    if (confirm.empty()) return std::unexpected(std::string("PIN salah"));
    return std::pair{key_of(7), Bytes{0xab, 0xcd}};
  }
};

class FakePairing final : public PairingLink {
 public:
  const std::string& own_id() const override { return id_; }
  const std::string& own_name() const override { return name_; }
  std::optional<PairKey> key(const std::string& id) const override {
    std::lock_guard lock(mu);
    auto it = keys.find(id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::expected<Signed, std::string> sign(const std::string& id,
                                          std::string_view ch) const override {
    std::lock_guard lock(mu);
    // Needs both a stored key for the id and a challenge that decodes. The answer repeats the
    // challenge, so a test can tell which one was signed.
    if (!keys.contains(id) || !quellora_pair::decode(ch))
      return std::unexpected(std::string("no key"));
    return Signed{"00112233", "mac-of-" + std::string(ch), {}};
  }
  bool server_ok(const std::string&, std::string_view, std::string_view,
                 std::string_view mac) const override {
    // A test accepts or rejects the server by sending "good" or any other text; the id and
    // challenge play no part.
    return mac == "good";
  }
  std::optional<proto::PairOutgoingState> outgoing_for(const std::string& id) const override {
    std::lock_guard lock(mu);
    auto it = outgoing.find(id);
    if (it == outgoing.end()) return std::nullopt;
    return it->second.first;
  }
  void set_outgoing(const std::string& id, proto::PairOutgoingState s,
                    std::optional<std::string> e) override {
    std::lock_guard lock(mu);
    outgoing[id] = {s, e};
  }
  std::expected<void, std::string> store_key(const std::string& id, const std::string& name,
                                             const PairKey& k) override {
    // Plays a failed save: it returns before the key or the name is changed.
    if (refuse_store) return std::unexpected(std::string("simpan gagal"));
    keys.insert_or_assign(id, k);
    stored_names[id] = name;
    return {};
  }
  // XORs the key with the repeated nonce, so a change in either shows in the result: key byte 7
  // with nonce byte 1 gives 6. A nonce that does not decode gives no key, like refuse_media_key.
  std::optional<MediaKey> media_key(const PairKey& k, std::string_view nonce) const override {
    if (refuse_media_key) return std::nullopt;
    auto n = quellora_pair::decode(nonce);
    if (!n) return std::nullopt;
    auto bytes = k.bytes();
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) out[i] = bytes[i] ^ (*n)[i % n->size()];
    return MediaKey(std::span<const std::uint8_t, 32>(out));
  }
  std::pair<std::unique_ptr<PairExchange>, Bytes> start_exchange(
      const std::string& pin, const std::string&, const std::string&) const override {
    // Kept so a test can see which PINs were tried; pins is mutable because this method is const.
    pins.push_back(pin);
    return {std::make_unique<FakeExchange>(), Bytes{1, 2, 3}};
  }

  void put_key(const std::string& id, const PairKey& k) {
    std::lock_guard lock(mu);
    keys.insert_or_assign(id, k);
  }

  std::string id_ = "recv-a", name_ = "Receiver A";
  // Mutable so const lookups can lock it, and recursive so a thread already holding it can call a
  // locking method again.
  mutable std::recursive_mutex
      mu;  // a client thread uses keys and pairing records while a test looks
  std::map<std::string, PairKey> keys;
  std::map<std::string, std::pair<proto::PairOutgoingState, std::optional<std::string>>> outgoing;
  std::map<std::string, std::string> stored_names;
  mutable std::vector<std::string> pins;
  bool refuse_store = false;
  bool refuse_media_key = false;
};

// A sending node as the manager sees it through one detached client.
struct FakeSender {
  std::shared_ptr<PeerClient> client;
  proto::Sources inventory;
  bool online = false;  // connected and logged in as soon as the client exists
  bool answers = true;  // answers list_sources and start_send
  // With this off, start requests get no reply while inventory and stop requests are still
  // handled.
  bool answers_start = true;
  bool routes_lag = false;  // a started route shows only in a later `routes` event
  std::vector<proto::RouteInfo> lagging;
  std::optional<std::string> start_error;  // answer start_send with this error
  std::uint32_t next_route = 1;
  // Filled in arrival order, including requests that got no answer because the node was offline or
  // silent.
  std::vector<proto::Request> seen;

  // Passing false leaves the login pending, although the node's id and name are already known.
  void connect(bool logged_in = true) {
    std::lock_guard lock(client->shared().mutex);
    auto& s = client->shared().state;
    s.connected = true;
    s.auth = logged_in ? Auth{auth::Ok{}} : Auth{auth::Pending{}};
    s.info = proto::NodeInfo{};
    s.info->id = "send-b";
    s.info->name = "Sender B";
  }
  // Clears just the connected flag; the login, inventory and routes stay as last reported.
  void drop() {
    std::lock_guard lock(client->shared().mutex);
    client->shared().state.connected = false;
  }
  // Edits the listed route in place and does not count as a new routes update. An unknown id
  // changes nothing.
  void set_route_state(std::uint32_t id, proto::RouteState st, std::optional<std::string> err) {
    std::lock_guard lock(client->shared().mutex);
    for (auto& r : client->shared().state.routes)
      if (r.id == id) {
        r.state = st;
        r.error = err;
      }
  }
  // A `routes` event that no longer lists them.
  void lose_routes() {
    std::lock_guard lock(client->shared().mutex);
    client->shared().state.routes.clear();
    // The count is what tells a fresh empty list from one that has not arrived yet.
    ++client->shared().state.routes_updates;
  }
  // The first `routes` event after the routes started with `routes_lag` on.
  void deliver_routes() {
    std::lock_guard lock(client->shared().mutex);
    auto& s = client->shared().state;
    for (auto& r : std::exchange(lagging, {})) s.routes.push_back(r);
    ++s.routes_updates;
  }
  // Picks the requests of one type out of seen, as copies in arrival order.
  template <class R>
  std::vector<R> requests() const {
    std::vector<R> out;
    for (auto& r : seen)
      if (auto* x = std::get_if<R>(&r)) out.push_back(*x);
    return out;
  }

  // Takes the whole queue first, then holds the state mutex for the batch, so another thread that
  // locks the state sees all its answers together.
  void serve(Instant now) {
    auto queued = client->channel().take_all();
    std::lock_guard lock(client->shared().mutex);
    auto& s = client->shared().state;
    for (auto& [ticket, r] : queued) {
      seen.push_back(r);
      // The request is already in seen here, so an unanswered one can still be checked. It is
      // dropped, not kept for a later call.
      if (!s.connected || !answers) continue;
      if (std::holds_alternative<rq::ListSources>(r)) {
        s.sources.emplace(now, inventory);
      } else if (auto* start = std::get_if<rq::StartSend>(&r)) {
        if (!answers_start) continue;
        if (start_error) {
          // The ticket ties the reply to its request. No id is used up and the listed routes stay.
          s.start_replies.push_back({now, ticket, *start_error});
          continue;
        }
        auto id = next_route++;
        // A new start replaces the listed route with the same tag. Two missing tags compare equal
        // as well, so an untagged start removes earlier untagged routes.
        std::erase_if(s.routes, [&](const proto::RouteInfo& x) { return x.tag == start->tag; });
        s.start_replies.push_back({now, ticket, id});
        proto::RouteInfo info;
        info.id = id;
        info.state = proto::RouteState::running;
        info.tag = start->tag;
        // In the lagging case the reply already names an id that the route list does not show
        // until deliver_routes() runs.
        if (routes_lag) {
          lagging.push_back(info);  // the list pushed before the start is still the last one
        } else {
          s.routes.push_back(info);
          ++s.routes_updates;
        }
      } else if (auto* stop = std::get_if<rq::StopRoute>(&r)) {
        // A stop gets no reply; the route just leaves the list, and an unknown id has no effect.
        std::erase_if(s.routes, [&](const proto::RouteInfo& x) { return x.id == stop->id; });
      }
    }
  }
};

}  // namespace sources_test
