#pragma once

#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Admission of accepted control connections. Loopback connections are always
// served, so a host on the network can never lock this computer's own panel
// out; the others share a total cap, and one remote address may hold only a
// few of them at once.
namespace quellora::serve {

// At most this many remote control connections at once.
inline constexpr int max_connections = 128;
// A remote computer needs two at once (its panel and its source manager), a
// few more while either reconnects; eight leaves room for that and for pages
// it loads, and keeps one host to a sixteenth of the cap.
inline constexpr int max_per_address = 8;

class ConnectionLimits {
 public:
  // Held while the connection lives; releases its place when destroyed.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConnectionLimits> limits, std::optional<std::string> address);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<ConnectionLimits> limits_;
    std::optional<std::string> address_;  // absent for loopback
  };

  // A ticket, or nothing when the connection must be closed at once. A peer
  // whose address cannot be read counts as one remote address of its own kind.
  static std::unique_ptr<Ticket> admit(const std::shared_ptr<ConnectionLimits>& limits,
                                       const std::optional<sockaddr_storage>& peer);

  int remote_count() const;

 private:
  void release(const std::string& address);

  mutable std::mutex mutex_;
  int remote_ = 0;
  std::map<std::string, int> per_address_;
};

}  // namespace quellora::serve
