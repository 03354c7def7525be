#pragma once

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

// The live state the OBS thread writes and `Obs::state` reads.
struct Live {
  std::mutex mutex;
  quellora_protocol::ObsState state;
};

// Actions for one OBS thread: many senders over time, one receiver.
class Channel {
 public:
  // False once the receiving thread has gone.
  bool send(quellora_protocol::ObsAction action);
  std::vector<quellora_protocol::ObsAction> take();
  void close();

 private:
  std::mutex mutex_;
  std::deque<quellora_protocol::ObsAction> queue_;
  bool open_ = true;
};

// One connection until it ends: nothing when it ended because `current`
// turned false, else the text it ended with.
std::optional<std::string> session(std::uint16_t port, const std::string& password, Live& live,
                                   Channel& actions, const std::function<bool()>& current,
                                   Clock& clock);

// The next text message as JSON (binary, ping and pong skipped).
std::expected<quellora_protocol::json::Value, std::string> read_json(ws::WebSocket& socket);
std::expected<void, std::string> send_json(ws::WebSocket& socket, const std::string& text);

}  // namespace quellora::obs
