/*
 * Runs the control port from accept to hang-up. The accept loop admits a socket against the
 * connection limits and gives it a detached thread, which peeks at the request head and picks
 * either the HTTP answer or the WebSocket session. A session greets the client with `info` and a
 * challenge, then alternates between answering requests and pushing state about once a second.
 * What a client is pushed depends on its `ClientAccess`, which the session creates and hands to
 * the request handling and the push. All sessions share one `Node`.
 */
#include "control/server.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/env.hpp"
#include "control/dispatch.hpp"
#include "control/http_door.hpp"
#include "control/state_events.hpp"
#include "quellora_pair/pair.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora::serve {

namespace proto = quellora_protocol;

// Enters the connection as heard from now, because `heard` below refreshes existing entries and
// adds none.
Conn::Conn(std::shared_ptr<Node> node, std::uint64_t id) : node_(std::move(node)), id_(id) {
  std::lock_guard lock(node_->heard_mutex);
  node_->heard[id_] = steady_clock()->now();
}

Conn::~Conn() {
  std::lock_guard lock(node_->heard_mutex);
  node_->heard.erase(id_);
}

void Conn::heard(Node& node, std::uint64_t id) {
  std::lock_guard lock(node.heard_mutex);
  auto it = node.heard.find(id);
  // An absent id stays absent: inserting it here would leave an entry that no destructor removes.
  if (it != node.heard.end()) it->second = steady_clock()->now();
}

bool trusted_origin(std::string_view origin) {
  return origin == "quellora://localhost" || origin == "http://quellora.localhost" ||
         origin == "https://quellora.localhost";
}

bool is_trusted(const std::optional<sockaddr_storage>& peer,
                const std::optional<std::string>& origin) {
  if (!peer || !tcp::is_loopback(*peer)) return false;
  if (env::get("QUELLORA_NO_LOCAL_TRUST") == "1") return false;
  return !origin || trusted_origin(*origin);
}

std::optional<std::string> usable_origin(const ws::Request& request) {
  const std::string* origin = request.header("origin");
  if (!origin) return std::nullopt;
  for (unsigned char c : *origin)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return *origin;
}

std::expected<void, std::string> send(ws::WebSocket& socket, const proto::Event& event) {
  return socket.send_text(proto::write_event(event));
}

namespace {

// Every event to a client goes out here, so the connection knows the base delay of the last
// `info` it got (greeting, reply or push alike).
std::expected<void, std::string> send(ws::WebSocket& socket, ClientAccess& access,
                                      const proto::Event& event) {
  if (const auto* info = std::get_if<proto::event::Info>(&event))
    access.info_buffer_ms = info->audio_buffer_ms;
  return serve::send(socket, event);
}

}  // namespace

// The first failed send ends the push, and its error ends the session. A connection that is
// neither trusted, peer nor phone is pushed nothing.
std::expected<void, std::string> push(ws::WebSocket& socket, Node& node, ClientAccess& access) {
  recheck_phone(node, access);
  auto out = [&](const proto::Event& e) { return send(socket, access, e); };
  if (access.trusted || access.peer) {
    // Another client may have changed the base audio delay, which only `info` carries.
    if (node.info_copy().audio_buffer_ms != access.info_buffer_ms)
      if (auto r = out(info_event(node)); !r) return r;
    if (auto r = out(routes(node)); !r) return r;
    if (auto r = out(peers(node)); !r) return r;
    if (auto r = out(source_configs(node)); !r) return r;
    if (node.fps && node.fps->state().phase != proto::FpsPhase::idle)
      if (auto r = out(fps_event(node)); !r) return r;
    if (node.calibration && node.calibration->state().phase != proto::CalibrationPhase::idle)
      if (auto r = out(calibration_event(node)); !r) return r;
    if (obs_enabled(node))
      if (auto r = out(obs_event(node)); !r) return r;
    if (access.trusted)
      if (auto r = out(pairing(node)); !r) return r;
  } else if (access.phone) {
    if (auto r = out(source_configs(node)); !r) return r;
    if (obs_enabled(node))
      if (auto r = out(obs_event(node)); !r) return r;
  }
  return {};
}

namespace {

std::expected<void, std::string> websocket(tcp::Fd socket, const std::shared_ptr<Node>& node,
                                           const std::string& peer_text,
                                           const std::optional<sockaddr_storage>& ip) {
  auto accepted = ws::WebSocket::accept(std::move(socket));
  if (!accepted) return std::unexpected("handshake " + peer_text + ": " + accepted.error());
  ws::WebSocket& ws = accepted->first;
  auto origin = usable_origin(accepted->second);

  ClientAccess access;
  access.trusted = is_trusted(ip, origin);
  access.ip = ip;
  // The atomic increment gives each connection its own id across threads, so two sessions never
  // share an entry in `heard`.
  access.conn = node->next_conn.fetch_add(1);
  Conn guard(node, access.conn);
  // Without random bytes the challenge would be predictable, so the process stops instead.
  if (RAND_bytes(access.challenge.data(), static_cast<int>(access.challenge.size())) != 1)
    std::abort();

  // A short read time-out brings the loop round even when the client is silent, so the one-second
  // push still runs.
  if (auto r = ws.set_read_timeout(std::chrono::milliseconds(100)); !r)
    return std::unexpected(r.error());
  (void)tcp::set_write_timeout(ws.fd(), std::chrono::seconds(10));

  if (auto r = send(ws, access, info_event(*node)); !r) return r;
  if (auto r = send(ws, access, proto::event::Challenge{quellora_pair::hex(access.challenge)}); !r)
    return r;
  if (auto r = push(ws, *node, access); !r) return r;
  auto last_push = steady_clock()->now();

  for (;;) {
    auto msg = ws.read();
    if (!msg) {
      // A time-out is neither of these two faults and falls through to the push check.
      if (msg.error().fault == ws::Fault::closed) return {};
      if (msg.error().fault == ws::Fault::failed)
        return std::unexpected(peer_text + ": " + msg.error().text);
    } else {
      // Every message counts as a sign of life, pings and binary ones included, though text alone
      // is taken as a request.
      Conn::heard(*node, access.conn);
      if (msg->kind == ws::Kind::close) return {};
      if (msg->kind == ws::Kind::text) {
        proto::Event reply;
        if (auto request = proto::read_request(msg->data)) {
          reply = guarded(*request, *node, access);
        } else {
          reply = proto::event::Error{
              quellora_text::pick("unknown request: " + request.error(),
                                  "permintaan tidak dikenal: " + request.error())};
        }
        if (auto r = send(ws, access, reply); !r) return r;
      }
    }
    if (steady_clock()->now() - last_push >= std::chrono::seconds(1)) {
      if (auto r = push(ws, *node, access); !r) return r;
      last_push = steady_clock()->now();
    }
  }
}

}  // namespace

std::expected<void, std::string> client(tcp::Fd socket, std::shared_ptr<Node> node) {
  auto ip = tcp::peer_address(socket.get());
  std::string peer_text = ip ? tcp::address_text(*ip) : "";
  // Set before the first read, since the accepted socket would otherwise wait without limit on a
  // client that sends nothing.
  if (auto r = tcp::set_read_timeout(socket.get(), std::chrono::seconds(2)); !r)
    return std::unexpected(r.error());
  auto head = remote::peek_request(socket.get());
  // The peek left the head in the socket, so the handshake can read it again from the start.
  if (head && remote::is_websocket(head->text))
    return websocket(std::move(socket), node, peer_text, ip);
  // A failed peek still leads to an answer, built from an empty head.
  return remote::serve_http(std::move(socket), head ? *head : remote::Head{});
}

void accept_loop(tcp::Fd listener, std::shared_ptr<Node> node) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the pending connection stays queued and retrying at once
      // would spin, so the pause gives other connections time to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    tcp::Fd socket(fd);
    // The thread's lambda shares the ticket, so the place is freed once the session has ended and
    // this iteration's copy is gone.
    std::shared_ptr<ConnectionLimits::Ticket> ticket =
        ConnectionLimits::admit(node->limits, tcp::peer_address(socket.get()));
    if (!ticket) continue;  // closed at once
    try {
      quellora_thread::start("klien-kontrol", [socket = std::move(socket), node, ticket]() mutable {
        auto result = client(std::move(socket), node);
        if (!result) {
          std::fprintf(stderr, "klien kontrol: %s\n", result.error().c_str());
          std::fflush(stderr);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be started: the socket closes with the lambda's copy.
    }
  }
}

}  // namespace quellora::serve
