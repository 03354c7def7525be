/*
 * Keeps the running streams in line with the configured sources. One thread calls reconcile about
 * once a second, which tears down removed sources and moves each remaining one through step; a
 * second thread passes missed keyframes on to the sending computers. Configs, runtimes and clients
 * each have their own mutex, and the slow work is done on copies with those locks released. Where
 * runtimes and clients are locked together, runtimes comes first, and a client's own state mutex
 * is taken after the clients mutex.
 */
#include "sources/manager.hpp"

#include <cstdio>
#include <set>
#include <thread>

#include "net/tcp.hpp"
#include "quellora_protocol/stored_file.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora::sources {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
using proto::RouteState;
using quellora_text::pick;

namespace {

std::shared_ptr<PeerClient> real_client(const std::shared_ptr<PairingLink>& pairing,
                                        const std::shared_ptr<Clock>& clock,
                                        const std::string& address, bool local) {
  return PeerClient::spawn(address, local, pairing, clock);
}

// Only tests whether a connection opens within 500 ms; the connection itself is not kept. An
// address that does not split counts as unreachable.
bool real_probe(const std::string& address) {
  auto target = split_address(address);
  if (!target) return false;
  return tcp::connect(target->first, target->second, milliseconds(500)).has_value();
}

// Evens out the sync offset so that two configs can be compared for changes that need a new
// stream.
proto::SourceConfig without_sync(proto::SourceConfig s) {
  s.sync_offset_ms = 0;
  return s;
}

}  // namespace

Failure fail(std::string text) { return Failure{FailKind::other, std::move(text)}; }

// Fills only the dependencies left empty, so a test can replace any of them. The default client
// maker captures the pairing and clock pointers, not the manager.
Manager::Manager(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = steady_clock();
  if (!deps_.make_client) {
    auto pairing = deps_.pairing;
    auto clock = deps_.clock;
    deps_.make_client = [pairing, clock](const std::string&, const std::string& address,
                                         bool local) {
      return real_client(pairing, clock, address, local);
    };
  }
  if (!deps_.probe) deps_.probe = real_probe;
  if (!deps_.control_port) deps_.control_port = [] { return std::uint16_t{47800}; };
  if (!deps_.media_port) deps_.media_port = [] { return std::uint16_t{47801}; };
}

// Loads the stored sources but starts no thread, so the caller can run reconcile turn by turn.
std::shared_ptr<Manager> Manager::create(Deps deps) {
  auto m = std::shared_ptr<Manager>(new Manager(std::move(deps)));
  m->load();
  return m;
}

std::shared_ptr<Manager> Manager::start(Deps deps) {
  auto m = create(std::move(deps));
  Manager* self = m.get();  // a reference here would keep the manager alive for ever
  m->reconcile_thread_ = quellora_thread::start_stoppable("sumber-putaran", [self](auto stop) {
    for (;;) {
      self->reconcile();
      if (!quellora_thread::pause(stop, milliseconds(1000))) return;
    }
  });
  m->keyframe_thread_ = quellora_thread::start_stoppable("sumber-keyframe", [self](auto stop) {
    // Asleep until the receive loop misses a keyframe; then one pass per 100 ms at most, so
    // that wants raised meanwhile go out together.
    std::map<std::uint16_t, Instant> last_request;
    while (self->deps_.receive->wait_keyframe_wants(stop)) {
      self->forward_keyframe_requests(last_request);
      if (!quellora_thread::pause(stop, milliseconds(100))) return;
    }
  });
  return m;
}

Manager::~Manager() {
  // Both threads are asked to stop before either is joined, so they wind down side by side. The
  // joins come before the clients are stopped, so neither thread can still be using one.
  for (auto* t : {&reconcile_thread_, &keyframe_thread_}) t->request_stop();
  for (auto* t : {&reconcile_thread_, &keyframe_thread_})
    if (t->joinable()) t->join();
  // A client thread holds no reference to the manager, but would go on for ever.
  std::lock_guard lock(clients_mutex_);
  for (auto& [key, client] : clients_) client->stop();
}

void Manager::load() {
  // Missing: no sources. One that does not read is moved aside for the user instead of
  // being overwritten by the next save.
  auto list = proto::stored_file::load(deps_.path, proto::read_sources_file,
                                       proto::stored_file::tagged("sumber :"));
  // Leaves the list empty. No lock is taken because create calls this before any thread exists.
  if (!list) return;
  configs_ = std::move(*list);
  if (!configs_.empty())
    std::printf("sumber : %zu dimuat dari %s\n", configs_.size(), deps_.path.c_str());
  std::fflush(stdout);
}

std::expected<void, std::string> Manager::persist() {
  // Held across both the copy and the write, so two saves cannot cross and leave the older list on
  // disk. The configs lock covers just the copy, so readers do not wait for the disk.
  std::lock_guard write_lock(persist_mutex_);
  std::vector<proto::SourceConfig> list;
  {
    std::lock_guard lock(configs_mutex_);
    list = configs_;
  }
  auto written = proto::stored_file::write(deps_.path, proto::write_sources_file(list),
                                           proto::stored_file::plain_mode);
  if (!written && written.error().stage == proto::stored_file::WriteError::Stage::folder)
    return std::unexpected("buat " + written.error().where.string() + ": " +
                           written.error().system);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// Runs on every turn for every source, which is how a changed sync offset reaches the receive side
// without a restart of the stream.
void Manager::register_routes(const proto::SourceConfig& source, const Runtime& rt) {
  auto& rx = *deps_.receive;
  rx.set_video(rt.video_route, "Quellora: " + source.name,
               source.video_out.value_or(proto::VideoOutput{proto::video_output::Window{}}));
  // Stays empty, meaning the default output, unless the source names an existing or a new virtual
  // device.
  std::optional<std::string> device;
  if (source.audio_out) {
    if (auto* d = std::get_if<proto::audio_output::Device>(&*source.audio_out)) device = d->name;
    if (auto* v = std::get_if<proto::audio_output::NewVirtual>(&*source.audio_out))
      device = v->name;
  }
  rx.set_audio(rt.audio_route, device);
  rx.set_sync(rt.audio_route, source.sync_offset_ms, rt.video_route);
}

void Manager::reconcile() {
  // The whole turn works on this copy; an edit made meanwhile takes effect on the next turn.
  std::vector<proto::SourceConfig> list = configs();
  const Instant now = deps_.clock->now();
  std::vector<Runtime> gone;
  {
    std::lock_guard lock(runtimes_mutex_);
    std::set<std::string> ids;
    for (auto& s : list) ids.insert(s.id);
    for (auto it = runtimes_.begin(); it != runtimes_.end();) {
      if (ids.contains(it->first)) {
        ++it;
      } else {
        // Moved out under the lock and torn down after it, so the stop request and the receive
        // calls do not hold up readers of the runtimes.
        gone.push_back(std::move(it->second));
        it = runtimes_.erase(it);
      }
    }
  }
  for (auto& rt : gone) {
    stop_sending(rt);
    auto& rx = *deps_.receive;
    rx.clear_output(rt.video_route);
    rx.clear_output(rt.audio_route);
    rx.set_sync(rt.audio_route, std::nullopt, rt.video_route);
    rx.release(rt.video_route);
    rx.release(rt.audio_route);
  }
  for (auto& source : list) {
    Runtime rt;
    {
      std::lock_guard lock(runtimes_mutex_);
      auto it = runtimes_.find(source.id);
      if (it != runtimes_.end()) {
        rt = it->second;
      } else {
        // Each source takes two neighbouring numbers: with the counter at 10, video gets 10, audio
        // 11, and the next source starts at 12. The pair stays the same across restarts of the
        // stream.
        rt.video_route = route_counter_.fetch_add(2);
        rt.audio_route = static_cast<std::uint16_t>(rt.video_route + 1);
        // Due at once, so a new source makes its first attempt in this same turn.
        rt.retry_at = now;
        rt.next_game_check = now;
      }
    }
    register_routes(source, rt);
    step(source, rt, now);
    std::lock_guard lock(runtimes_mutex_);
    // step changed only the copy; storing it makes the new state visible to runtime().
    runtimes_[source.id] = std::move(rt);
  }
}

// Advances one source by one turn: A is disabled, B has a stream, C checks that stream against the
// sender's route list, D tries to start. Times are compared with the turn's now, and a wait is
// expressed by setting retry_at and returning.
void Manager::step(const proto::SourceConfig& source, Runtime& rt, Instant now) {
  using std::chrono::seconds;
  if (!source.enabled) {  // A
    stop_sending(rt);
    rt.current_stream.reset();
    rt.state = RouteState::stopped;
    rt.error.reset();
    return;
  }
  if (rt.current_stream) {  // B
    // A change of the sync offset alone counts as no change here; any other edit falls through to
    // a restart.
    if (rt.applied && without_sync(*rt.applied) == without_sync(source)) {
      // C: route check
      std::optional<proto::RouteInfo> route;
      bool reachable = false;
      bool listed_since_start = false;
      {
        std::lock_guard lock(clients_mutex_);
        auto it = clients_.find(rt.current_stream->key);
        if (it != clients_.end()) {
          std::lock_guard state_lock(it->second->shared().mutex);
          auto& st = it->second->shared().state;
          if (st.connected) {
            reachable = true;
            // Only a list newer than the one seen at the start proves anything. If the start saw
            // update 7, a route absent from update 7 is still awaited, while its absence from
            // update 8 means it ended.
            listed_since_start = st.routes_updates > rt.current_stream->routes_seen;
            for (auto& r : st.routes)
              if (r.id == rt.current_stream->route_id) {
                route = r;
                break;
              }
          }
        }
      }
      // The list the start was answered after may predate the route: wait for the next.
      if (reachable && !route && !listed_since_start) return;
      // Either the client lost its connection or the route is gone from the list, so no stop
      // request is sent. The state is starting, not failed, because a retry follows in 2 s.
      if (!reachable || !route) {
        rt.state = RouteState::starting;
        rt.error = pick("the stream stopped on the source PC, retrying",
                        "stream di PC sumber berhenti, mencoba lagi");
        rt.current_stream.reset();
        rt.retry_at = now + seconds(2);
        return;
      }
      if (route->state == RouteState::failed) {
        rt.state = RouteState::failed;
        rt.error = route->error
                       ? *route->error
                       : pick("the stream failed on the source PC", "stream gagal di PC sumber");
        // Must come before the reset, since stop_sending reads the client key and route id from
        // current_stream.
        stop_sending(rt);
        rt.current_stream.reset();
        rt.retry_at = now + seconds(5);
        return;
      }
      rt.state = RouteState::running;
      rt.error.reset();
      if (std::holds_alternative<proto::source_kind::Game>(source.kind) &&
          now >= rt.next_game_check)
        game_check(rt, now);
      return;
    }
    stop_sending(rt);  // edited: restart in this turn
    rt.current_stream.reset();
    // Lets the retry test below pass at once, so an edited source does not wait for another turn.
    rt.retry_at = now;
  }
  // D: start attempt
  if (now < rt.retry_at) return;
  rt.state = RouteState::starting;
  {
    // Publishes the starting state before the attempt, so runtime() shows it while try_start is
    // still at work.
    std::lock_guard lock(runtimes_mutex_);
    runtimes_[source.id] = rt;
  }
  auto result = try_start(source, rt, now);
  if (result) {
    rt.current_stream = Stream{result->key, result->route_id, result->routes_seen};
    rt.current_game = result->game;
    rt.pending_game.reset();
    rt.next_game_check = now + seconds(2);
    // Records the config this stream was started with, for the comparison in later turns.
    rt.applied = source;
    rt.state = RouteState::running;
    rt.error.reset();
    return;
  }
  rt.error = result.error().text;
  // Waiting for a connection or a game is normal and keeps the state at starting, with retries
  // after 1 s and 2 s. Only the last kind shows as failed, and it waits 5 s.
  switch (result.error().kind) {
    case FailKind::connecting:
      rt.retry_at = now + seconds(1);
      break;
    case FailKind::no_game:
      rt.retry_at = now + seconds(2);
      break;
    case FailKind::other:
      rt.state = RouteState::failed;
      rt.retry_at = now + seconds(5);
      break;
  }
}

// Follows the player to another game. It asks the source computer for a fresh list and switches
// only when the same new window has been in front for at least 3 whole seconds. With checks at 0,
// 2 and 4 s, the window is noted at 0, is too young at 2 and causes the switch at 4.
void Manager::game_check(Runtime& rt, Instant now) {
  rt.next_game_check = now + std::chrono::seconds(2);
  std::optional<ClientHandle> handle;
  {
    std::lock_guard lock(clients_mutex_);
    auto it = clients_.find(rt.current_stream->key);
    if (it == clients_.end()) return;
    // The handle is copied out so that the clients lock is free during the wait of up to 2 s.
    handle = it->second->handle();
  }
  auto& clock = *deps_.clock;
  const Instant t0 = clock.now();
  handle->send(rq::ListSources{});
  std::optional<proto::Sources> inventory;
  for (;;) {
    {
      std::lock_guard lock(handle->shared().mutex);
      auto& s = handle->shared().state.sources;
      // A list received before the request is ignored, since it may show an earlier window.
      if (s && s->first >= t0) {
        inventory = s->second;
        break;
      }
    }
    // No answer in time leaves the pending game as it was, and the next check goes on from there.
    if (clock.now() - t0 >= std::chrono::seconds(2)) return;
    clock.sleep(milliseconds(50));
  }
  auto g = front_game(*inventory);
  if (!g || (rt.current_game && rt.current_game->window == g->id)) {
    // Going back to the current game, or to none, cancels the wait, so a brief switch does not add
    // up with a later one.
    rt.pending_game.reset();
    return;
  }
  if (!rt.pending_game || rt.pending_game->window != g->id) {
    rt.pending_game = PendingGame{g->id, now};
    return;
  }
  if (whole_seconds(rt.pending_game->seen, now) >= 3) {
    stop_sending(rt);
    rt.current_stream.reset();
    rt.current_game = Game{g->id, g->process};
    rt.pending_game.reset();
    rt.state = RouteState::starting;
    // step returns right after this check, so the new stream starts on the next turn.
    rt.retry_at = now;
  }
}

// Does nothing without a stream or when its client is gone. It leaves current_stream set, so a
// caller that keeps the runtime must reset it afterwards.
void Manager::stop_sending(const Runtime& rt) {
  if (!rt.current_stream) return;
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(rt.current_stream->key);
  if (it != clients_.end()) it->second->handle().send(rq::StopRoute{rt.current_stream->route_id});
}

void Manager::forward_keyframe_requests(std::map<std::uint16_t, Instant>& last_request) {
  auto wants = deps_.receive->take_keyframe_wants();
  if (wants.empty()) return;
  const Instant now = deps_.clock->now();
  std::lock_guard runtimes_lock(runtimes_mutex_);
  std::lock_guard clients_lock(clients_mutex_);
  for (auto& [id, rt] : runtimes_) {
    if (!wants.contains(rt.video_route)) continue;
    auto last = last_request.find(rt.video_route);
    // At most one request per video route every 500 ms: after one sent at 0 ms, a want taken at
    // 300 ms is dropped and one at 600 ms goes out. The time is noted only when a request is
    // really sent.
    if (last != last_request.end() && now - last->second < milliseconds(500)) continue;
    if (!rt.current_stream) continue;
    auto it = clients_.find(rt.current_stream->key);
    if (it == clients_.end()) continue;
    it->second->handle().send(rq::RequestKeyframe{rt.current_stream->route_id});
    last_request[rt.video_route] = now;
  }
}

// Keeps one client per key. The same address reuses it, while a changed address stops the old
// client and replaces it. The lock is held throughout, so two callers cannot create two clients
// for one key.
ClientHandle Manager::client_for(const std::string& key, const std::string& address, bool local) {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(key);
  if (it != clients_.end()) {
    if (it->second->address() == address) return it->second->handle();
    it->second->stop();
    clients_.erase(it);
  }
  auto client = deps_.make_client(key, address, local);
  clients_[key] = client;
  return client->handle();
}

std::optional<Runtime> Manager::runtime(const std::string& id) {
  std::lock_guard lock(runtimes_mutex_);
  auto it = runtimes_.find(id);
  if (it == runtimes_.end()) return std::nullopt;
  return it->second;
}

std::vector<proto::SourceConfig> Manager::configs() {
  std::lock_guard lock(configs_mutex_);
  return configs_;
}

// The returned shared pointer keeps the client object valid even if client_for replaces it in the
// map meanwhile.
std::shared_ptr<PeerClient> Manager::client(const std::string& key) {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(key);
  return it == clients_.end() ? nullptr : it->second;
}

}  // namespace quellora::sources
