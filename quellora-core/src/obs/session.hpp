#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "net/websocket.hpp"
#include "quellora_protocol/json.hpp"
#include "quellora_protocol/records.hpp"

// One connection to OBS over a socket, driven by the pure parts of protocol.hpp.
namespace quellora::obs {

// The live state the OBS thread writes and `Obs::state` reads. `connection` numbers
// the connections that reached `connected`, so an action belongs to the one it was
// accepted on.
struct Live {
  std::mutex mutex;
  quellora_protocol::ObsState state;
  std::uint64_t connection = 0;
};

// Actions for one OBS thread: many senders over time, one receiver.
class Channel {
 public:
  // Queues an action for connection `connection`; false once the receiving thread has gone.
  bool send(std::uint64_t connection, quellora_protocol::ObsAction action);
  // The actions queued for `connection`; those of other connections are dropped.
  std::vector<quellora_protocol::ObsAction> take(std::uint64_t connection);
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, quellora_protocol::ObsAction>> queue_;
  bool open_ = true;
};

// How long OBS may take from the WebSocket handshake to confirming the login.
inline constexpr std::chrono::milliseconds login_deadline{5000};

// One connection until it ends: nothing when it ended because `current`
// turned false, else the text it ended with.
std::optional<std::string> session(std::uint16_t port, const std::string& password, Live& live,
                                   Channel& actions, const std::function<bool()>& current,
                                   Clock& clock);

// The next text message as JSON (binary, ping and pong skipped); with a deadline, an
// error once it has passed however many pings arrive.
std::expected<quellora_protocol::json::Value, std::string> read_json(ws::WebSocket& socket,
                                                                     Clock* clock = nullptr,
                                                                     Instant deadline = {});
std::expected<void, std::string> send_json(ws::WebSocket& socket, const std::string& text);

}  // namespace quellora::obs
