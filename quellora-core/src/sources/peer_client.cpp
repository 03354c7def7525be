/*
 * Keeps a WebSocket control session to another computer running on its own thread. The loop in
 * `PeerClient::spawn` runs one `Session` after another; each sends what was queued in `Channel`,
 * matches received events to the requests they answer, and lets `apply` fold them into
 * `PeerState`, which may yield further requests. Other threads queue through `ClientHandle::send`
 * and find a start's answer by its ticket in `wait`. The queue and the state have separate locks,
 * and neither is held during a socket call.
 */
#include "sources/peer_client.hpp"

#include <cstdio>
#include <thread>

#include "net/websocket.hpp"
#include "quellora_pair/pair.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora::sources {

namespace proto = quellora_protocol;
namespace ev = quellora_protocol::event;
using quellora_text::pick;

// The ticket is drawn and queued under one lock, so queue order is ticket order. Numbering starts
// at 1, which leaves 0 for requests the session sends on its own behalf.
Ticket Channel::push(proto::Request request) {
  std::lock_guard lock(mutex_);
  const Ticket ticket = next_++;
  queue_.push_back({ticket, std::move(request)});
  return ticket;
}

std::vector<Sent> Channel::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Sent> out(std::make_move_iterator(queue_.begin()),
                        std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

StartAnswer find_start_answer(const PeerState& state, Ticket ticket) {
  for (const auto& r : state.start_replies)
    if (r.ticket == ticket) return r.answer;
  return std::monostate{};
}

Ticket ClientHandle::send(proto::Request request) const {
  return channel_->push(std::move(request));
}

// The lock is released before each pause, so the client thread can record the answer. The time is
// checked after the lookup, so an answer that arrives during the last pause is still returned.
// `std::monostate` means that none came in time.
StartAnswer ClientHandle::wait(Ticket ticket, Clock& clock) const {
  const Instant start = clock.now();
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      auto answer = find_start_answer(shared_->state, ticket);
      if (!std::holds_alternative<std::monostate>(answer)) return answer;
    }
    if (clock.now() - start >= std::chrono::seconds(8)) return std::monostate{};
    clock.sleep(milliseconds(50));
  }
}

std::string silence_text(const std::string& address, int seconds) {
  auto n = std::to_string(seconds);
  return pick("no word from " + address + " for " + n + " seconds",
              "tidak ada kabar dari " + address + " selama " + n + " detik");
}

namespace {

std::string remote_name_or(const std::optional<proto::NodeInfo>& info) {
  return info ? info->name : "?";
}

// An error fails the pairing only in these two states. One that arrives while the PIN is awaited,
// or after the pairing has ended, leaves the outgoing state alone.
bool asking_or_checking(std::optional<proto::PairOutgoingState> s) {
  return s == proto::PairOutgoingState::asking || s == proto::PairOutgoingState::checking;
}

// False when the event answered no request, so an unsolicited event never passes as an answer.
template <class... R>
bool answers_one_of(const std::optional<Sent>& answered) {
  return answered && (std::holds_alternative<R>(answered->request) || ...);
}

}  // namespace

Applied apply(PeerState& state, const proto::Event& event, PairingLink& pairing, bool local,
              Instant now, const std::optional<Sent>& answered) {
  namespace rq = quellora_protocol::request;
  Applied out;
  // Known only after an `info` event. Without it a challenge fails the login, and the pairing
  // events store nothing.
  std::optional<std::string> remote_id, remote_name;
  if (state.info) {
    remote_id = state.info->id;
    remote_name = state.info->name;
  }
  using Out = proto::PairOutgoingState;
  auto fail_pairing = [&](const std::string& text) {
    if (remote_id) pairing.set_outgoing(*remote_id, Out::failed, text);
    // With the exchange and the key gone, a late `pair_reply` or `paired` cannot carry on a failed
    // pairing.
    state.exchange.reset();
    state.pending_key.reset();
  };

  // A `return` in a branch leaves only this lambda, so the clearing of old start replies below
  // runs for every event.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Info>) {
          state.info = static_cast<const proto::NodeInfo&>(e);
        } else if constexpr (std::is_same_v<E, ev::Sources>) {
          state.sources.emplace(now, static_cast<const proto::Sources&>(e));
        } else if constexpr (std::is_same_v<E, ev::Routes>) {
          state.routes = e.routes;
          ++state.routes_updates;
        } else if constexpr (std::is_same_v<E, ev::Started>) {
          if (answers_one_of<rq::StartSend>(answered))
            state.start_replies.push_back({now, answered->ticket, e.route_id});
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          if (remote_id) {
            if (answers_one_of<rq::PairRequest, rq::PairStep, rq::PairConfirm>(answered) &&
                asking_or_checking(pairing.outgoing_for(*remote_id)))
              fail_pairing(e.message);
            // Counts only while the challenge is open, so an error cannot undo a login that has
            // already succeeded.
            if (answers_one_of<rq::Auth>(answered) &&
                std::holds_alternative<auth::Challenged>(state.auth))
              state.auth = auth::Failed{e.message};
          }
          // Outside the `remote_id` check: the thread waiting for this start needs its answer even
          // if the sender has not introduced itself.
          if (answers_one_of<rq::StartSend>(answered))
            state.start_replies.push_back({now, answered->ticket, e.message});
        } else if constexpr (std::is_same_v<E, ev::Challenge>) {
          // A local session begins as `auth::Ok`, and a challenge must not take that back.
          if (local) return;
          if (!remote_id) {
            state.auth = auth::Failed{
                pick("that core did not introduce itself", "core itu tidak memperkenalkan diri")};
            return;
          }
          auto signed_ = pairing.sign(*remote_id, e.nonce);
          if (!signed_) {
            state.auth = auth::NotPaired{};
            return;
          }
          // Remembered so that `unpaired_until_now` can tell a newly stored key from the one this
          // login used.
          state.login_key = pairing.key(*remote_id);
          out.send.push_back(proto::request::Auth{pairing.own_id(), signed_->nonce, signed_->mac});
          state.auth = auth::Challenged{e.nonce, signed_->nonce};
        } else if constexpr (std::is_same_v<E, ev::AuthOk>) {
          // Without an open challenge there are no nonces to check the proof against, so the event
          // is ignored and the login state stays as it is.
          auto* ch = std::get_if<auth::Challenged>(&state.auth);
          if (!ch || !remote_id) return;
          if (pairing.server_ok(*remote_id, ch->challenge, ch->own_nonce, e.mac))
            state.auth = auth::Ok{};
          else
            state.auth = auth::Failed{pick("that PC failed to prove its pairing key",
                                           "PC itu gagal membuktikan kunci pasangannya")};
        } else if constexpr (std::is_same_v<E, ev::AuthFailed>) {
          auto name = remote_name_or(state.info);
          state.auth = auth::Failed{pick(
              "the pairing key with " + name + " no longer matches; pair again from the PC list",
              "kunci pairing dengan " + name +
                  " tidak cocok lagi; pasangkan ulang dari daftar PC")};
        } else if constexpr (std::is_same_v<E, ev::PairStarted>) {
          if (remote_id) pairing.set_outgoing(*remote_id, Out::need_pin, std::nullopt);
        } else if constexpr (std::is_same_v<E, ev::PairReply>) {
          // Moved out first, so an exchange serves one reply; a second reply finds a null pointer
          // and is dropped.
          auto exchange = std::move(state.exchange);
          if (!exchange || !remote_id) return;
          auto msg = quellora_pair::decode(e.msg);
          if (!msg) {
            fail_pairing(pick("invalid pairing reply", "balasan pairing tidak sah"));
            return;
          }
          // A confirmation that cannot be decoded goes on as an empty one, which leaves the
          // verdict and the error text to `finish`.
          auto confirm = quellora_pair::decode(e.confirm).value_or(Bytes{});
          auto done = exchange->finish(*msg, confirm);
          if (!done) {
            fail_pairing(done.error());
            return;
          }
          // Held back until `paired` arrives, so no key is stored before the other side has
          // answered our confirmation.
          state.pending_key = std::move(done->first);
          out.send.push_back(
              proto::request::PairConfirm{pairing.own_id(), quellora_pair::hex(done->second)});
        } else if constexpr (std::is_same_v<E, ev::Paired>) {
          auto key = std::move(state.pending_key);
          state.pending_key.reset();
          if (!key || !remote_id) return;
          auto stored = pairing.store_key(*remote_id, remote_name.value_or(*remote_id), *key);
          if (stored) {
            pairing.set_outgoing(*remote_id, Out::done, std::nullopt);
            // Ending the session makes the thread reconnect, and the new session can log in with
            // the key just stored.
            out.end = true;
          } else {
            pairing.set_outgoing(*remote_id, Out::failed, stored.error());
          }
        }
      },
      event);

  // Well above the 8 seconds of `ClientHandle::wait`, so no reply is cleared while its caller is
  // still polling for it.
  auto old = [&](Instant at) { return now - at > std::chrono::seconds(30); };
  std::erase_if(state.start_replies, [&](const StartReply& r) { return old(r.at); });
  return out;
}

// Compares the stored key with the one used at login. If a login with key A failed, the result
// stays false while A is stored and turns true once B replaces it; without the comparison a
// refused key would cause endless reconnecting. After `NotPaired` there is no login key, so any
// stored key counts.
bool unpaired_until_now(const PeerState& state, PairingLink& pairing) {
  if (!state.info) return false;
  if (!std::holds_alternative<auth::NotPaired>(state.auth) &&
      !std::holds_alternative<auth::Failed>(state.auth))
    return false;
  auto key = pairing.key(state.info->id);
  if (!key) return false;
  return !state.login_key || !(*state.login_key == *key);
}

// "[::1]:8080" gives "::1" and 8080. A missing colon, an empty host or port, a non-digit in the
// port, or a port such as 65536 gives nothing; port 0 is accepted.
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Five digits keep the sum below at 99999 or less, so it cannot overflow before the range check.
  if (host.empty() || port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

namespace {

// Borrows everything by reference for one connection. Ping times and unanswered requests are
// locals of `run`, so each reconnect starts without leftovers.
struct Session {
  const std::string& address;
  bool local;
  SharedState& shared;
  Channel& channel;
  std::atomic<bool>& stop;
  PairingLink& pairing;
  Clock& clock;
  const ClientTimings& t;

  // Nothing on a normal end, else the error text.
  std::optional<std::string> run() {
    auto target = split_address(address);
    if (!target) return std::string("alamat kosong");
    ws::ClientOptions options;
    options.connect_timeout = t.connect;
    options.handshake_timeout = t.handshake;
    auto socket = ws::WebSocket::connect(target->first, target->second, options);
    if (!socket) return socket.error();
    // The short timeout brings the loop round to the queue, the ping and the stop flag even when
    // the peer is quiet. A queued request may wait about this long before it is sent.
    if (auto r = socket->set_read_timeout(t.read); !r) return r.error();
    {
      std::lock_guard lock(shared.mutex);
      auto& s = shared.state;
      // Login state and round-trip time belong to one connection and start afresh; `info` and the
      // source and route lists stay from the previous one.
      s.connected = true;
      s.last_error.reset();
      s.auth = local ? Auth{auth::Ok{}} : Auth{auth::Pending{}};
      s.login_key.reset();
      s.rtt_ms.reset();
    }
    Instant last_frame = clock.now();
    Instant ping_at = last_frame;
    Instant ping_sent{};
    bool outstanding = false;
    if (stop.load()) return std::nullopt;

    // Every request sent here gets exactly one event back, in order.
    Replies replies;
    auto send = [&](const Sent& r) -> std::optional<std::string> {
      auto sent = socket->send_text(quellora_protocol::write_request(r.request));
      if (!sent) return sent.error();
      // Recorded only after a successful send and in sending order, since answers are matched by
      // that order.
      replies.sent(r.ticket, r.request);
      return std::nullopt;
    };

    for (;;) {
      Instant now = clock.now();
      // Done before the queue is drained, so requests still waiting there are kept for the next
      // session, which logs in with the new key.
      if (now - ping_at >= t.ping) {
        std::lock_guard lock(shared.mutex);
        if (unpaired_until_now(shared.state, pairing)) return std::nullopt;
      }
      for (auto& r : channel.take_all())
        if (auto e = send(r)) return e;
      now = clock.now();
      if (now - ping_at >= t.ping) {
        if (auto r = socket->ping(); !r) return r.error();
        ping_sent = now;
        outstanding = true;
        ping_at = now;
      }
      // Any received frame, a pong included, renews `last_frame`. With the default timings an idle
      // peer is pinged every 2 seconds, so it stays well inside the 5-second limit.
      if (clock.now() - last_frame >= t.silence) return silence_text(address, 5);

      auto message = socket->read();
      if (!message) {
        // A connection that ends without a close frame (reset, end of stream)
        // is a failure: the sender may have crashed. Only a close frame ends
        // a session normally.
        if (message.error().fault != ws::Fault::timeout) return message.error().text;
      } else {
        now = clock.now();
        last_frame = now;
        switch (message->kind) {
          case ws::Kind::text: {
            auto event = quellora_protocol::read_event(message->data);
            if (!event) break;
            auto answered = replies.answer(*event);
            Applied applied;
            {
              std::lock_guard lock(shared.mutex);
              applied = apply(shared.state, *event, pairing, local, now, answered);
            }
            // Sent after the state lock is released, so a slow socket does not hold up threads
            // reading the state. Ticket 0 belongs to no caller.
            for (auto& r : applied.send)
              if (auto e = send(Sent{0, std::move(r)})) return e;
            if (applied.end) return std::nullopt;
            break;
          }
          case ws::Kind::pong:
            // Each ping gives at most one sample; a pong that no ping is waiting for is ignored.
            if (outstanding) {
              float sample = std::chrono::duration<float, std::milli>(now - ping_sent).count();
              std::lock_guard lock(shared.mutex);
              auto& rtt = shared.state.rtt_ms;
              // The first sample is taken as it is, and later ones move the value by 30 percent of
              // the difference: 20 ms followed by a sample of 30 ms gives 23 ms.
              rtt = rtt ? *rtt + (sample - *rtt) * 0.3f : sample;
              outstanding = false;
            }
            break;
          case ws::Kind::close:
            return std::nullopt;
          case ws::Kind::ping:
          case ws::Kind::binary:
            break;
        }
      }
      if (stop.load()) return std::nullopt;
    }
  }
};

}  // namespace

std::shared_ptr<PeerClient> PeerClient::detached(std::string address) {
  return std::shared_ptr<PeerClient>(new PeerClient(std::move(address)));
}

std::shared_ptr<PeerClient> PeerClient::spawn(std::string address, bool local,
                                              std::shared_ptr<PairingLink> pairing,
                                              std::shared_ptr<Clock> clock, ClientTimings timings) {
  auto client = detached(std::move(address));
  // The thread shares ownership of the client's parts and not of the client itself. Dropping the
  // `PeerClient` therefore does not end it; only `stop` does.
  quellora_thread::start("kontrol-ke", [address = client->address_, channel = client->channel_,
                                        shared = client->shared_, stop = client->stop_, pairing,
                                        clock, timings, local] {
    while (!stop->load()) {
      Session session{address, local, *shared, *channel, *stop, *pairing, *clock, timings};
      auto error = session.run();
      {
        std::lock_guard lock(shared->mutex);
        // A normal end leaves `last_error` untouched; the next successful connection clears it.
        if (error) {
          std::fprintf(stderr, "kontrol ke %s: %s\n", address.c_str(), error->c_str());
          shared->state.last_error = *error;
        }
        shared->state.connected = false;
      }
      // The pause follows a normal end too, so a peer that refuses or closes at once is not
      // contacted in a tight loop.
      clock->sleep(timings.reconnect);
    }
  }).detach();
  return client;
}

}  // namespace quellora::sources
