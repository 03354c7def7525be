/*
 * Runs one connection to OBS from TCP connect to its end, on the thread that calls `session`.
 * After the login it loops: check `current`, send queued actions and due polls, then wait briefly
 * for one message and apply it to the shared `Live` state. Other threads reach the loop only
 * through `Channel`, which has its own lock, and through `Live`, whose mutex guards both the state
 * and the connection number. `current` turning false is the signal to stop, and the only end that
 * yields no text.
 */
#include "obs/session.hpp"

#include <chrono>

#include "net/tcp.hpp"
#include "obs/protocol.hpp"
#include "quellora_text/text.hpp"

namespace quellora::obs {

namespace json = quellora_protocol::json;
using namespace std::chrono_literals;
using quellora_text::pick;

// True means queued, not sent: the number is not checked here, and `take` discards the action if
// its connection has ended by then.
bool Channel::send(std::uint64_t connection, quellora_protocol::ObsAction action) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  queue_.emplace_back(connection, std::move(action));
  return true;
}

// Empties the whole queue whatever it returns. With (1, a) and (2, b) queued, `take(2)` returns b
// and a is gone.
std::vector<quellora_protocol::ObsAction> Channel::take(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  std::vector<quellora_protocol::ObsAction> out;
  for (auto& [owner, action] : queue_) {
    if (owner == connection) out.push_back(std::move(action));
  }
  queue_.clear();
  return out;
}

// Final: nothing sets `open_` back to true, so later sends return false.
void Channel::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  queue_.clear();
}

std::expected<json::Value, std::string> read_json(ws::WebSocket& socket, Clock* clock,
                                                  Instant deadline) {
  for (;;) {
    // Checked only between reads, so a read begun just before the deadline can still wait out its
    // own timeout.
    if (clock != nullptr && clock->now() >= deadline) {
      return std::unexpected(pick("OBS did not confirm the login in time",
                                  "OBS tidak mengonfirmasi login tepat waktu"));
    }
    auto msg = socket.read();
    if (!msg) return std::unexpected("obs-websocket: " + msg.error().text);
    if (msg->kind == ws::Kind::close) return std::unexpected("obs-websocket ditutup");
    if (msg->kind != ws::Kind::text) continue;
    auto v = json::parse(msg->data);
    // Malformed JSON ends the login here, whereas the main loop drops such a message through
    // `response`.
    if (!v) return std::unexpected("obs-websocket: " + v.error());
    return std::move(*v);
  }
}

std::expected<void, std::string> send_json(ws::WebSocket& socket, const std::string& text) {
  if (auto sent = socket.send_text(text); !sent)
    return std::unexpected("obs-websocket: " + sent.error());
  return {};
}

namespace {

std::string closed_text() { return pick("OBS was closed", "OBS ditutup"); }

// Sends every text in turn; the first failure's text.
std::optional<std::string> send_all(ws::WebSocket& socket, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto sent = send_json(socket, t); !sent) return sent.error();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> session(std::uint16_t port, const std::string& password, Live& live,
                                   Channel& actions, const std::function<bool()>& current,
                                   Clock& clock) {
  auto fd = tcp::connect("127.0.0.1", port, 2s);
  if (!fd) {
    const std::string p = std::to_string(port);
    return pick("OBS does not answer on port " + p +
                    ". Turn it on in OBS: Tools > WebSocket Server Settings > Enable WebSocket "
                    "server.",
                "OBS tidak menjawab di port " + p +
                    ". Nyalakan di OBS: Tools > WebSocket Server Settings > Enable WebSocket "
                    "server.");
  }
  // Set on the bare descriptor before the WebSocket takes ownership of it.
  if (auto r = tcp::set_read_timeout(fd->get(), 3s); !r) return r.error();
  ws::ClientOptions options;
  options.handshake_timeout = 3s;
  auto socket =
      ws::WebSocket::handshake(std::move(*fd), tcp::host_port("127.0.0.1", port), options);
  if (!socket) return "obs-websocket: " + socket.error();
  if (auto r = socket->set_read_timeout(3s); !r) return r.error();

  // Pings keep a socket read alive, so the login as a whole has a deadline.
  const Instant deadline = clock.now() + login_deadline;
  auto hello = read_json(*socket, &clock, deadline);
  if (!hello) return hello.error();
  auto identify_text = identify(*hello, password);
  if (!identify_text) return identify_text.error();
  if (auto sent = send_json(*socket, *identify_text); !sent) return sent.error();
  // OBS closes the connection when the password is wrong.
  auto answer = read_json(*socket, &clock, deadline);
  // Past the deadline the read's own error is returned. Before it, a failed read is taken as OBS
  // refusing the password.
  if (!answer && clock.now() >= deadline) return answer.error();
  if (!answer) return pick("the obs-websocket password is wrong", "password obs-websocket salah");
  if (auto ok = identified(*answer); !ok) return ok.error();

  // This timeout sets the pace of the loop: with OBS silent, a queued action or a stop request is
  // noticed after about 100 ms.
  if (auto r = socket->set_read_timeout(100ms); !r) return r.error();
  std::uint64_t connection = 0;
  {
    // Checked under the lock: a restart resets the state under it, and a passed
    // connection must not write into the new one's.
    std::lock_guard lock(live.mutex);
    if (current()) {
      live.state.connected = true;
      // Incremented before use, so real connections count from 1 and 0 is left for a session that
      // was superseded during login.
      connection = ++live.connection;
    }
  }
  Requests requests(clock.now());
  for (;;) {
    if (!current()) {
      socket->close(1000, {}, 200ms);
      return std::nullopt;
    }
    // Actions leave the queue before they are sent, so those not yet written when a send fails are
    // lost with this connection.
    if (auto failed = send_all(*socket, requests.turn(clock.now(), actions.take(connection))))
      return failed;
    auto msg = socket->read();
    if (!msg) {
      // The normal case when OBS has nothing to say; it leads to the next turn, not to an error.
      if (msg.error().fault == ws::Fault::timeout) continue;
      return closed_text();
    }
    if (msg->kind == ws::Kind::close) return closed_text();
    if (msg->kind != ws::Kind::text) continue;
    if (auto d = response(msg->data)) {
      std::lock_guard lock(live.mutex);
      // Asked again under the lock because a restart may have happened while the read was waiting.
      if (current()) apply(live.state, *d);
    }
  }
}

}  // namespace quellora::obs
