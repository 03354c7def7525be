#include "control/server.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/env.hpp"
#include "control/dispatch.hpp"
#include "control/http_door.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora::serve {

namespace proto = quellora_protocol;

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

Conn::Conn(std::shared_ptr<Node> node, std::uint64_t id) : node_(std::move(node)), id_(id) {
  std::lock_guard lock(node_->heard_mutex);
  node_->heard[id_] = Clock::now();
}

Conn::~Conn() {
  std::lock_guard lock(node_->heard_mutex);
  node_->heard.erase(id_);
}

void Conn::heard(Node& node, std::uint64_t id) {
  std::lock_guard lock(node.heard_mutex);
  auto it = node.heard.find(id);
  if (it != node.heard.end()) it->second = Clock::now();
}

bool trusted_origin(std::string_view origin) {
  return origin == "quellora://localhost" || origin == "http://quellora.localhost" ||
         origin == "https://quellora.localhost";
}

bool is_trusted(const std::optional<sockaddr_storage>& peer,
                const std::optional<std::string>& origin) {
  if (!peer || !tcp::is_loopback(*peer)) return false;
  const char* off = std::getenv("QUELLORA_NO_LOCAL_TRUST");
  if (off && std::string_view(off) == "1") return false;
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

proto::Event peers(Node& node) {
  std::vector<proto::Peer> discovered;
  if (node.discovery) discovered = node.discovery->peers();
  proto::event::Peers out;
  out.peers = node.manual ? node.manual->merge(discovered) : std::move(discovered);
  return out;
}

std::expected<void, std::string> push(ws::WebSocket& socket, Node& node, ClientAccess& access) {
  recheck_phone(node, access);
  auto out = [&](const proto::Event& e) { return send(socket, e); };
  if (access.trusted || access.peer) {
    if (auto r = out(routes(node)); !r) return r;
    if (auto r = out(peers(node)); !r) return r;
    if (auto r = out(source_configs(node)); !r) return r;
    if (node.fps && node.fps->state().phase != proto::FpsPhase::idle)
      if (auto r = out(fps_event(node)); !r) return r;
    if (node.calibration && node.calibration->state().phase != proto::CalibrationPhase::idle)
      if (auto r = out(calibration_event(node)); !r) return r;
    // obs while the bridge is enabled joins here with the OBS bridge.
    if (access.trusted)
      if (auto r = out(pairing(node)); !r) return r;
  } else if (access.phone) {
    if (auto r = out(source_configs(node)); !r) return r;
  }
  return {};
}

namespace {

// Counts a connection for the limit while it lives.
struct Slot {
  explicit Slot(Node& n) : node(n) { ++node.connections; }
  ~Slot() { --node.connections; }
  Node& node;
};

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
  access.conn = node->next_conn.fetch_add(1);
  Conn guard(node, access.conn);
  if (RAND_bytes(access.challenge.data(), static_cast<int>(access.challenge.size())) != 1)
    std::abort();

  if (auto r = ws.set_read_timeout(std::chrono::milliseconds(100)); !r)
    return std::unexpected(r.error());
  (void)tcp::set_write_timeout(ws.fd(), std::chrono::seconds(10));

  proto::event::Info info;
  static_cast<proto::NodeInfo&>(info) = node->info_copy();
  if (auto r = send(ws, info); !r) return r;
  if (auto r =
          send(ws, proto::event::Challenge{hex(access.challenge.data(), access.challenge.size())});
      !r)
    return r;
  if (auto r = push(ws, *node, access); !r) return r;
  auto last_push = Clock::now();

  for (;;) {
    auto msg = ws.read();
    if (!msg) {
      if (msg.error().fault == ws::Fault::closed) return {};
      if (msg.error().fault == ws::Fault::failed)
        return std::unexpected(peer_text + ": " + msg.error().text);
    } else {
      Conn::heard(*node, access.conn);
      if (msg->kind == ws::Kind::close) return {};
      if (msg->kind == ws::Kind::text) {
        proto::Event reply;
        if (auto request = proto::read_request(msg->data)) {
          reply = guarded(*request, *node, access);
        } else {
          reply = proto::event::Error{
              std::string(quellora_text::pick("unknown request: ", "permintaan tidak dikenal: ")) +
              request.error()};
        }
        if (auto r = send(ws, reply); !r) return r;
      }
    }
    if (Clock::now() - last_push >= std::chrono::seconds(1)) {
      if (auto r = push(ws, *node, access); !r) return r;
      last_push = Clock::now();
    }
  }
}

}  // namespace

std::expected<void, std::string> client(tcp::Fd socket, std::shared_ptr<Node> node) {
  auto ip = tcp::peer_address(socket.get());
  std::string peer_text = ip ? tcp::address_text(*ip) : "";
  if (auto r = tcp::set_read_timeout(socket.get(), std::chrono::seconds(2)); !r)
    return std::unexpected(r.error());
  auto head = remote::peek_request(socket.get());
  if (head && remote::is_websocket(head->text))
    return websocket(std::move(socket), node, peer_text, ip);
  return remote::serve_http(std::move(socket), head ? *head : remote::Head{});
}

void accept_loop(tcp::Fd listener, std::shared_ptr<Node> node) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    tcp::Fd socket(fd);
    if (node->connections.load() >= max_connections) continue;  // closed at once
    try {
      auto slot = std::make_shared<Slot>(*node);
      quellora_thread::start("klien-kontrol", [socket = std::move(socket), node, slot]() mutable {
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
