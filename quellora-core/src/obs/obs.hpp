#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clock.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_protocol/records.hpp"

// The OBS bridge: a client of OBS's WebSocket interface (obs-websocket 5) on
// 127.0.0.1 that keeps the scene list and the stream and record status, polled
// once a second, and carries out the panel's and the phone's OBS actions. Its
// settings live in `obs.json` (mode 0600: it holds the OBS password, which
// never leaves the bridge; clients see `has_password` only).
namespace quellora::obs {

struct Saved {
  bool enabled = false;
  std::uint16_t port = 4455;
  std::string password;
};
constexpr auto json_spec(std::type_identity<Saved>) {
  using quellora_protocol::field;
  return quellora_protocol::record<Saved>("Saved", field("enabled", &Saved::enabled),
                                          field("port", &Saved::port),
                                          field("password", &Saved::password));
}

// obs-websocket 5's answer to a password challenge:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string auth_string(std::string_view password, std::string_view salt,
                        std::string_view challenge);
// Standard Base64 with padding (44 characters for a 32-byte digest).
std::string base64(std::string_view bytes);

class Obs {
 public:
  // Reads `obs.json` of the configuration folder (defaults on any failure)
  // and starts the OBS thread when the bridge is switched on.
  static std::shared_ptr<Obs> load();
  // Starts a named thread; it throws when the system refuses one.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  // The same with the file, the clock and the thread starter given (tests).
  static std::shared_ptr<Obs> load(std::filesystem::path file, std::shared_ptr<Clock> clock,
                                   ThreadStarter start_thread = {});

  // The settings' enabled, port and has_password with the live state.
  quellora_protocol::ObsState state() const;
  // Replaces the given settings, writes the file, restarts the bridge and
  // returns its state. On a write failure the change stays in memory, the
  // bridge keeps running as it was, and the text is returned.
  std::expected<quellora_protocol::ObsState, std::string> configure(
      std::optional<bool> enabled, std::optional<std::uint16_t> port,
      std::optional<std::string> password);
  // Queues an action for the open connection, and for it alone: an action not sent
  // before that connection ends is dropped. "OBS is not connected" when there is none.
  std::expected<void, std::string> command(const quellora_protocol::ObsAction& action);
  // Ends the current connection and starts anew when switched on; the text when the
  // new OBS thread could not be started (the bridge then stays off until the next one).
  std::expected<void, std::string> restart();

  // Ends the OBS threads and joins them.
  ~Obs();
  Obs(const Obs&) = delete;
  Obs& operator=(const Obs&) = delete;

  struct Parts;

 private:
  explicit Obs(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace quellora::obs
