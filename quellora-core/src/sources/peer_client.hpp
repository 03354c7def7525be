#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "sources/links.hpp"
#include "sources/replies.hpp"

// The source manager's control client toward one computer: one thread that
// keeps a WebSocket session to its control server, logs in with the pair key,
// drives the initiator's side of PIN pairing and keeps the remote node's last
// answers in a shared `PeerState`.
namespace quellora::sources {

using quellora::Clock;
using quellora::Instant;
using quellora::steady_clock;
using quellora::whole_seconds;
using std::chrono::milliseconds;

namespace auth {
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Challenged {
  std::string challenge;
  std::string own_nonce;
  bool operator==(const Challenged&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct NotPaired {
  bool operator==(const NotPaired&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace auth
using Auth = std::variant<auth::Pending, auth::Challenged, auth::Ok, auth::NotPaired, auth::Failed>;

// The answer to one `start_send`: a route id, the server's error text, or none in time.
using StartAnswer = std::variant<std::monostate, std::uint32_t, std::string>;

// The answer to the `start_send` queued under `ticket`, as it arrived.
struct StartReply {
  Instant at;
  Ticket ticket = 0;
  StartAnswer answer;
};

struct PeerState {
  std::optional<std::pair<Instant, quellora_protocol::Sources>> sources;
  std::unique_ptr<PairExchange> exchange;
  std::vector<quellora_protocol::RouteInfo> routes;
  std::uint64_t routes_updates = 0;       // `routes` events applied so far
  std::vector<StartReply> start_replies;  // kept for 30 s
  std::optional<quellora_protocol::NodeInfo> info;
  std::optional<std::string> last_error;
  Auth auth = auth::Pending{};
  std::optional<float> rtt_ms;
  bool connected = false;
  std::optional<PairKey> pending_key;
  std::optional<PairKey> login_key;
};

// The state and its lock, shared by the client thread and the manager.
struct SharedState {
  std::mutex mutex;
  PeerState state;
};

// An unbounded multi-producer queue of requests, each under a ticket of its
// own; the client thread drains it.
class Channel {
 public:
  Ticket push(quellora_protocol::Request request);
  std::vector<Sent> take_all();

 private:
  std::mutex mutex_;
  Ticket next_ = 1;
  std::deque<Sent> queue_;
};

// The answer to the `start_send` queued under `ticket` in the state as it
// stands (the caller holds the lock).
StartAnswer find_start_answer(const PeerState& state, Ticket ticket);

class ClientHandle {
 public:
  ClientHandle(std::shared_ptr<Channel> channel, std::shared_ptr<SharedState> shared)
      : channel_(std::move(channel)), shared_(std::move(shared)) {}
  // Queues a request; never blocks. A request to a stopped client is lost.
  Ticket send(quellora_protocol::Request request) const;
  // Polls every 50 ms for at most 8 s for the answer to the `start_send` queued under `ticket`.
  StartAnswer wait(Ticket ticket, Clock& clock) const;
  SharedState& shared() const { return *shared_; }

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<SharedState> shared_;
};

// The client's time limits; tests shorten them.
struct ClientTimings {
  milliseconds connect{2000};
  milliseconds handshake{3000};
  milliseconds read{100};
  milliseconds ping{2000};
  milliseconds silence{5000};  // "more than 4 whole seconds"
  milliseconds reconnect{2000};
};

// What one received event asks for: requests to send now, and whether the
// session is to end (a finished pairing).
struct Applied {
  std::vector<quellora_protocol::Request> send;
  bool end = false;
};

// Applies one event to the state (the caller holds its lock); `answered` is
// the request it answers (`Replies::answer`), if any. An `error` fails the
// login or the pairing, or answers a `start_send`, only as the answer to that request.
Applied apply(PeerState& state, const quellora_protocol::Event& event, PairingLink& pairing,
              bool local, Instant now, const std::optional<Sent>& answered = std::nullopt);

// The client was refused for lack of a usable key and a new key for the
// remote id is stored now (the caller holds the state lock).
bool unpaired_until_now(const PeerState& state, PairingLink& pairing);

// "no word from {} for {} seconds" in the current language.
std::string silence_text(const std::string& address, int seconds);

class PeerClient {
 public:
  // Creates the client and starts its thread.
  static std::shared_ptr<PeerClient> spawn(std::string address, bool local,
                                           std::shared_ptr<PairingLink> pairing,
                                           std::shared_ptr<Clock> clock,
                                           ClientTimings timings = {});
  // A client without a thread: the caller plays the remote side (tests).
  static std::shared_ptr<PeerClient> detached(std::string address);

  ClientHandle handle() const { return ClientHandle(channel_, shared_); }
  const std::string& address() const { return address_; }
  SharedState& shared() const { return *shared_; }
  Channel& channel() const { return *channel_; }
  // The thread finishes its pass, its pause, and ends.
  void stop() const { stop_->store(true); }
  bool stopped() const { return stop_->load(); }

 private:
  PeerClient(std::string address)
      : address_(std::move(address)),
        channel_(std::make_shared<Channel>()),
        shared_(std::make_shared<SharedState>()),
        stop_(std::make_shared<std::atomic<bool>>(false)) {}

  std::string address_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// "host:port" split at the last colon, brackets taken off an IPv6 host.
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& address);

}  // namespace quellora::sources
