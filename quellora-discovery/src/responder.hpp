#pragma once

#include <map>
#include <string>
#include <vector>

#include "mdns.hpp"

namespace quellora_discovery::mdns {

// Announces one service instance: probes its host name, announces twice,
// answers queries (with known-answer suppression), re-announces when the
// interfaces or their addresses change, and says goodbye on request. All of it
// is driven by the caller's clock; nothing here touches a socket.
class Responder {
 public:
  struct Config {
    std::string instance;      // one label
    std::string service_type;  // "_quellora._tcp.local"
    std::string host_label;    // one label; ".local" is added
    std::uint16_t port = 0;
    dns::Txt txt;
    std::uint32_t ttl_long = 4500;  // PTR, TXT
    std::uint32_t ttl_short = 120;  // SRV, A
  };

  Responder(Config config, Rng& rng, Clock::time_point now);

  void set_interfaces(const std::vector<Interface>& interfaces, Clock::time_point now);
  void on_message(const dns::Message& message, int interface, const Endpoint& from,
                  Clock::time_point now);
  std::vector<Outgoing> poll(Clock::time_point now);
  Clock::time_point next_wakeup() const;
  // Every record with TTL 0, once per interface; the responder is done after it.
  std::vector<Outgoing> goodbye();

  std::string instance_name() const;  // instance + service type
  std::string host_name() const;      // host label + ".local"
  bool established() const { return state_ == State::Running; }

 private:
  enum class State { Probing, Running };

  struct Pending {
    Clock::time_point due;
    std::vector<dns::Record> answers;
    std::vector<dns::Record> additionals;
  };

  std::vector<dns::Record> records(int interface, bool with_addresses) const;
  std::vector<dns::Record> addresses(int interface) const;
  bool ours(const dns::Ipv4& addr) const;
  void restart_probing(Clock::time_point at);
  void answer(const dns::Message& query, int interface, const Endpoint& from,
              Clock::time_point now);
  void check_conflict(const dns::Message& message, int interface, Clock::time_point now);

  Config config_;
  std::string base_label_;
  int rename_count_ = 1;
  Rng& rng_;
  State state_ = State::Probing;
  int probes_sent_ = 0;
  Clock::time_point next_probe_;
  std::map<int, Interface> interfaces_;
  std::map<int, int> announcements_left_;  // per interface
  std::map<int, Clock::time_point> next_announcement_;
  std::map<int, std::vector<dns::Ipv4>> withdrawn_;  // addresses to say goodbye for
  std::map<int, Pending> pending_;
  std::vector<Outgoing> immediate_;
};

}  // namespace quellora_discovery::mdns
