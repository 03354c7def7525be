/*
 * Announces this node over multicast DNS and keeps a map of the peers heard the same way. start()
 * turns the node info into a service description and hands it, with an open transport, to an
 * engine. The engine's browse events flow through a shared stream to a second thread, which turns
 * them into changes of the peer map; peers() copies that map out under the same mutex. Shutdown
 * has a fixed order: destroying the engine closes the stream, which ends the reader loop, and then
 * its thread can be joined.
 */
#include "quellora_discovery/discovery.hpp"

#include <mutex>
#include <thread>

#include "engine.hpp"
#include "peer_table.hpp"
#include "quellora_text/utf8.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora_discovery {

namespace {

constexpr const char* kServiceType = "_quellora._tcp.local";

namespace utf8 = quellora_text::utf8;

// "key=value" cut to the 255 bytes a TXT string holds, at a character boundary.
std::string property(std::string_view key, std::string_view value) {
  const std::string whole = std::string(key) + "=" + std::string(value);
  return std::string(utf8::cut(whole, 255));
}

}  // namespace

// The result is plain ASCII, so start() can cut it to 63 bytes with substr and not split a
// character.
std::string sanitize(std::string_view name) {
  if (name.empty()) return "quellora";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A broken sequence counts as the one U+FFFD that repair would make of it.
    out.push_back('-');
    i += utf8::piece_at(name, i).size;
  }
  return out;
}

struct Discovery::State {
  mutable std::mutex mutex;
  std::map<std::string, quellora_protocol::Peer> peers;
  // Shared with the engine, so the reader can still drain queued events after the engine is gone.
  std::shared_ptr<mdns::EventStream> events = std::make_shared<mdns::EventStream>();
  std::unique_ptr<mdns::Engine> engine;
  std::once_flag withdrawn;
  std::thread thread;
};

Discovery::Discovery(std::unique_ptr<State> state) : state_(std::move(state)) {}

Discovery::~Discovery() {
  withdraw();
  // Joining works only after withdraw(): until the stream is closed, the thread may sit in next()
  // with nothing to wake it.
  state_->thread.join();
}

void Discovery::withdraw() {
  std::call_once(state_->withdrawn, [this] { state_->engine.reset(); });  // goodbyes, stream closed
}

std::expected<std::unique_ptr<Discovery>, std::string> Discovery::start(
    const quellora_protocol::NodeInfo& info, std::uint16_t control_port) {
  return start(info, control_port, Tuning{});
}

std::expected<std::unique_ptr<Discovery>, std::string> Discovery::start(
    const quellora_protocol::NodeInfo& info, std::uint16_t control_port, const Tuning& tuning) {
  mdns::Engine::Options options;
  auto& service = options.service;
  service.service_type = kServiceType;
  // Labels hold 63 bytes: a longer id or name is cut at a character boundary
  // (the full id still travels in TXT "id").
  service.instance = std::string(utf8::cut(info.id, 63));
  service.host_label = sanitize(info.name).substr(0, 63);
  service.port = control_port;
  // The 3 is for "id=": 252 + 3 = 255. Past that, property() would cut the id and peers would read
  // a different one.
  if (info.id.size() + 3 > 255) return std::unexpected("mDNS: id longer than 252 bytes");
  service.txt = {property("id", info.id), property("name", info.name), property("os", info.os),
                 property("version", info.version)};
  service.ttl_long = tuning.ttl_long;
  service.ttl_short = tuning.ttl_short;
  options.rescan = tuning.rescan;
  options.goodbye = tuning.goodbye;
  if (service.instance.empty()) return std::unexpected("mDNS: empty id");
  auto transport = mdns::open_transport(mdns::kPort);
  if (!transport) return std::unexpected("mDNS: " + transport.error());

  auto state = std::make_unique<State>();
  State* s = state.get();
  s->engine = std::make_unique<mdns::Engine>(std::move(*transport), options, s->events);
  // The raw pointer stays valid because moving the unique_ptr leaves the State where it is, and
  // the destructor joins this thread before freeing it. The id is copied because info may be gone
  // once start() returns.
  s->thread = quellora_thread::start("discovery", [s, own = info.id] {
    PeerTable table(own);
    while (auto event = s->events->next()) {
      auto change = table.apply(*event);
      // Locked only after next() has returned, so peers() is not held up while the thread waits.
      std::lock_guard lock(s->mutex);
      if (change.erase) s->peers.erase(*change.erase);
      if (auto& f = change.upsert) {
        s->peers[f->id] = {f->id, f->name, f->os, f->addrs, f->control_port, false};
      }
    }
  });
  return std::unique_ptr<Discovery>(new Discovery(std::move(state)));
}

std::vector<quellora_protocol::Peer> Discovery::peers() const {
  std::lock_guard lock(state_->mutex);
  std::vector<quellora_protocol::Peer> out;
  out.reserve(state_->peers.size());
  for (const auto& [id, p] : state_->peers) out.push_back(p);
  return out;
}

}  // namespace quellora_discovery
