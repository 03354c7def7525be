#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mdns.hpp"

namespace quellora_discovery::mdns {

// What the browser reports about one service instance.
struct BrowseEvent {
  enum class Kind { Resolved, Removed };
  Kind kind = Kind::Resolved;
  std::string full_name;  // instance label + "." + service type
  std::string instance;   // the instance label alone
  dns::Txt txt;
  std::string host;
  std::uint16_t port = 0;
  std::vector<dns::Ipv4> addrs;  // every A record of the host, ascending

  bool operator==(const BrowseEvent&) const = default;
};

// Browses for one service type: asks at growing intervals (1 s doubling up to
// an hour) with known-answer suppression, keeps a cache with TTL expiry and
// refreshes at 80-95 % of each lifetime, and reports an instance resolved once
// its SRV and TXT are known (again whenever what it reports changes) and
// removed when its records are withdrawn or expire.
class Browser {
 public:
  Browser(std::string service_type, Rng& rng, Clock::time_point now);

  void set_interfaces(const std::vector<Interface>& interfaces, Clock::time_point now);
  void on_message(const dns::Message& message, Clock::time_point now);
  std::vector<Outgoing> poll(Clock::time_point now);
  Clock::time_point next_wakeup() const;
  std::vector<BrowseEvent> take_events();

 private:
  template <typename T>
  struct Cached {
    T data;
    std::uint32_t ttl = 0;
    Clock::time_point received;
    Clock::time_point expires;
    int refreshes = 0;  // refresh queries already sent
    Clock::time_point next_refresh;
  };

  struct Instance {
    std::string name;                        // as first seen
    std::string label;                       // the instance label
    std::optional<Cached<std::string>> ptr;  // the PTR target as it came
    std::optional<Cached<dns::Srv>> srv;
    std::optional<Cached<dns::Txt>> txt;
    std::optional<BrowseEvent> reported;
    Clock::time_point next_resolve;  // when to ask again for a missing SRV or TXT
    int resolve_tries = 0;
  };

  template <typename T>
  Cached<T> cached(T data, std::uint32_t ttl, Clock::time_point now);
  template <typename T>
  bool refresh_due(std::optional<Cached<T>>& c, Clock::time_point now);
  template <typename T>
  void update(std::optional<Cached<T>>& slot, const dns::Record& r, T data, Clock::time_point now);
  void expire(Clock::time_point now);
  void evaluate();
  std::optional<std::string> instance_label(std::string_view name) const;

  std::string type_;
  Rng& rng_;
  std::vector<int> interfaces_;
  std::map<std::string, Instance> instances_;                    // by lower-case name
  std::map<std::string, std::vector<Cached<dns::Ipv4>>> hosts_;  // by lower-case host name
  Clock::time_point next_query_;
  Clock::duration interval_;
  std::vector<dns::Question> asks_;  // refresh and resolve questions due now
  std::vector<BrowseEvent> events_;
};

}  // namespace quellora_discovery::mdns
