/*
 * Drives one service instance through probing, announcing and answering, with the sending left to
 * the caller. on_message and set_interfaces only change state and queue work; poll turns whatever
 * is due into messages, and next_wakeup says when to call it again. Three probe rounds lead from
 * Probing to Running, and a name conflict leads back. Interfaces have to be set first, since
 * messages on an unknown one are dropped. Multicast answers gather in pending_ per interface until
 * their time comes, while direct replies wait in immediate_ for the next poll.
 */
#include "responder.hpp"

#include <algorithm>

namespace quellora_discovery::mdns {

namespace {

// DNS-SD's name for listing service types: its PTR records point to a type such as
// config_.service_type, not to an instance.
constexpr const char* kServices = "_services._dns-sd._udp.local";

dns::Record make(std::string name, dns::Type type, bool flush, std::uint32_t ttl, auto data) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.cache_flush = flush;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

// kAny serves as the wildcard for the class as well as for the type.
bool asks(const dns::Question& q, dns::Type type) {
  return (q.klass == dns::kClassIn || q.klass == dns::kAny) &&
         (q.type == type || q.type == dns::kAny);
}

void add_unique(std::vector<dns::Record>& to, const dns::Record& r) {
  for (const auto& have : to) {
    if (dns::same_data(have, r)) return;
  }
  to.push_back(r);
}

// The asker already holds this record with at least half its lifetime left.
bool known(const dns::Message& query, const dns::Record& r) {
  // With a TTL of 4500 a listed copy counts from 2250 up; at 2249 the record is sent again.
  for (const auto& k : query.answers) {
    if (dns::same_data(k, r) && k.ttl >= r.ttl / 2) return true;
  }
  return false;
}

}  // namespace

// The random start of up to 250 ms spreads out hosts that come up together. The generator is held
// by reference and must outlive the responder.
Responder::Responder(Config config, Rng& rng, Clock::time_point now)
    : config_(std::move(config)), base_label_(config_.host_label), rng_(rng) {
  restart_probing(now + jitter(rng_, 0, 250));
}

std::string Responder::instance_name() const {
  return dns::escape_label(config_.instance) + "." + config_.service_type;
}

// Built on each call, so a rename in check_conflict shows in the next probe, SRV and A record
// without further updates.
std::string Responder::host_name() const {
  return dns::escape_label(config_.host_label) + ".local";
}

// Gives just the addresses of the interface the message leaves on, and nothing for an unknown
// interface.
std::vector<dns::Record> Responder::addresses(int interface) const {
  std::vector<dns::Record> out;
  if (auto it = interfaces_.find(interface); it != interfaces_.end()) {
    for (const auto& a : it->second.addrs) {
      out.push_back(make(host_name(), dns::kA, true, config_.ttl_short, a));
    }
  }
  return out;
}

// The order is relied on: answer reads PTR, SRV and TXT as entries 0 to 2, and poll skips entry 0
// to get the unique records. PTR goes without cache flush because other hosts hold PTR records
// under the same service name, which a flush would drop from caches.
std::vector<dns::Record> Responder::records(int interface, bool with_addresses) const {
  std::vector<dns::Record> out;
  out.push_back(
      make(config_.service_type, dns::kPtr, false, config_.ttl_long, dns::Ptr(instance_name())));
  out.push_back(make(instance_name(), dns::kSrv, true, config_.ttl_short,
                     dns::Srv{0, 0, config_.port, host_name()}));
  out.push_back(make(instance_name(), dns::kTxt, true, config_.ttl_long, config_.txt));
  if (with_addresses) {
    auto a = addresses(interface);
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

bool Responder::ours(const dns::Ipv4& addr) const {
  for (const auto& [index, itf] : interfaces_) {
    if (std::find(itf.addrs.begin(), itf.addrs.end(), addr) != itf.addrs.end()) return true;
  }
  return false;
}

// Announcements and multicast answers still due are dropped, as they may carry a host name that
// has to be won again. The switch to Running schedules new announcements.
void Responder::restart_probing(Clock::time_point at) {
  state_ = State::Probing;
  probes_sent_ = 0;
  next_probe_ = at;
  announcements_left_.clear();
  next_announcement_.clear();
  pending_.clear();
}

// Takes the full list, not a change to it: an interface left out loses its queued work. If an
// index repeats, its last entry counts.
void Responder::set_interfaces(const std::vector<Interface>& interfaces, Clock::time_point now) {
  std::map<int, Interface> next;
  for (const auto& itf : interfaces) next[itf.index] = itf;
  for (const auto& [index, itf] : next) {
    auto old = interfaces_.find(index);
    // Only addresses matter here; a new interface name alone causes no announcement.
    if (old != interfaces_.end() && old->second.addrs == itf.addrs) continue;
    if (old != interfaces_.end()) {
      for (const auto& a : old->second.addrs) {
        if (std::find(itf.addrs.begin(), itf.addrs.end(), a) == itf.addrs.end()) {
          withdrawn_[index].push_back(a);
        }
      }
    }
    // While probing nothing is scheduled, because poll schedules every interface when it enters
    // Running.
    if (state_ == State::Running) {
      announcements_left_[index] = 2;
      next_announcement_[index] = now;
    }
  }
  for (auto it = announcements_left_.begin(); it != announcements_left_.end();) {
    it = next.contains(it->first) ? std::next(it) : announcements_left_.erase(it);
  }
  std::erase_if(withdrawn_, [&](const auto& kv) { return !next.contains(kv.first); });
  std::erase_if(pending_, [&](const auto& kv) { return !next.contains(kv.first); });
  // Has to come last: the loop above compares against the old addresses.
  interfaces_ = std::move(next);
}

// A response can force a rename in either state, while a query matters only during probing, when
// its authority section holds the other host's proposed records.
void Responder::check_conflict(const dns::Message& message, int interface, Clock::time_point now) {
  if (message.response()) {
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const auto& r : *section) {
        const auto* a = std::get_if<dns::Ipv4>(&r.data);
        if (r.type != dns::kA || !a || r.ttl == 0 || !dns::same_name(r.name, host_name())) continue;
        // An address of ours on any interface is no conflict, so our own multicast heard back
        // through another interface does not cause a rename.
        if (ours(*a)) continue;
        // Another host answers for our host name with other addresses: take the next name.
        config_.host_label = base_label_ + "-" + std::to_string(++rename_count_);
        // rename_count_ starts at 1, so "pc" becomes "pc-2" and then "pc-3"; building on
        // base_label_ avoids "pc-2-3".
        restart_probing(now);
        return;
      }
    }
    return;
  }
  if (state_ != State::Probing) return;
  // Two hosts probing for one name at once: the lexicographically later data wins.
  std::vector<dns::Ipv4> theirs;
  for (const auto& r : message.authorities) {
    const auto* a = std::get_if<dns::Ipv4>(&r.data);
    if (r.type == dns::kA && a && dns::same_name(r.name, host_name())) theirs.push_back(*a);
  }
  if (theirs.empty()) return;
  std::vector<dns::Ipv4> mine;
  if (auto it = interfaces_.find(interface); it != interfaces_.end()) mine = it->second.addrs;
  std::sort(theirs.begin(), theirs.end());
  std::sort(mine.begin(), mine.end());
  if (std::lexicographical_compare(mine.begin(), mine.end(), theirs.begin(), theirs.end())) {
    restart_probing(now + millis(1000));
  }
}

void Responder::answer(const dns::Message& query, int interface, const Endpoint& from,
                       Clock::time_point now) {
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additionals;
  const auto all = records(interface, false);
  const auto& ptr = all[0];
  const auto& srv = all[1];
  const auto& txt = all[2];
  const auto a = addresses(interface);
  for (const auto& q : query.questions) {
    if (dns::same_name(q.name, config_.service_type) && asks(q, dns::kPtr)) {
      add_unique(answers, ptr);
      // SRV, TXT and addresses ride along so that a browser can resolve the instance without
      // asking again.
      additionals.insert(additionals.end(), {srv, txt});
      additionals.insert(additionals.end(), a.begin(), a.end());
    }
    if (dns::same_name(q.name, kServices) && asks(q, dns::kPtr)) {
      add_unique(answers, make(kServices, dns::kPtr, false, config_.ttl_long,
                               dns::Ptr(config_.service_type)));
    }
    if (dns::same_name(q.name, instance_name())) {
      if (asks(q, dns::kSrv)) {
        add_unique(answers, srv);
        additionals.insert(additionals.end(), a.begin(), a.end());
      }
      if (asks(q, dns::kTxt)) add_unique(answers, txt);
    }
    if (dns::same_name(q.name, host_name()) && asks(q, dns::kA)) {
      for (const auto& r : a) add_unique(answers, r);
    }
  }
  // Suppression runs before the empty check, so a querier that knows all the answers gets no
  // message, not even the additionals.
  std::erase_if(answers, [&](const dns::Record& r) { return known(query, r); });
  if (answers.empty()) return;
  std::vector<dns::Record> extra;
  for (const auto& r : additionals) {
    if (!known(query, r) &&
        std::none_of(answers.begin(), answers.end(),
                     [&](const dns::Record& have) { return dns::same_data(have, r); })) {
      add_unique(extra, r);
    }
  }

  if (from.port != kPort) {
    // A one-shot resolver: answer it directly, with its id and question, short TTLs.
    Outgoing out{interface, from, {}};
    out.message.id = query.id;
    out.message.flags = dns::kResponseFlags;
    out.message.questions = query.questions;
    for (auto& r : answers) {
      // A one-shot resolver does not hear later goodbyes, so it may keep the data for 10 seconds
      // at most. The flush bit is cleared because plain DNS reads it as part of the class.
      r.ttl = std::min<std::uint32_t>(r.ttl, 10);
      r.cache_flush = false;
    }
    for (auto& r : extra) {
      r.ttl = std::min<std::uint32_t>(r.ttl, 10);
      r.cache_flush = false;
    }
    out.message.answers = std::move(answers);
    out.message.additionals = std::move(extra);
    immediate_.push_back(std::move(out));
    return;
  }

  // Other hosts may answer for a shared PTR as well, so a random 20 to 120 ms keeps replies from
  // colliding. A probe is answered at once, since its sender waits only briefly before taking the
  // name.
  const bool shared = std::any_of(answers.begin(), answers.end(),
                                  [](const dns::Record& r) { return r.type == dns::kPtr; });
  const bool probe = !query.authorities.empty();
  auto [it, fresh] = pending_.try_emplace(interface);
  Pending& p = it->second;
  const Clock::time_point due = (shared && !probe) ? now + jitter(rng_, 20, 120) : now;
  // A fresh entry's due time is the clock's epoch, which min would pick, so it is set outright.
  // Otherwise the earlier time wins for the whole batch: a PTR due in 90 ms leaves at once when an
  // SRV answer joins it.
  p.due = fresh ? due : std::min(p.due, due);
  for (const auto& r : answers) add_unique(p.answers, r);
  for (const auto& r : extra) add_unique(p.additionals, r);
}

void Responder::on_message(const dns::Message& message, int interface, const Endpoint& from,
                           Clock::time_point now) {
  if (!interfaces_.contains(interface)) return;
  check_conflict(message, interface, now);
  // Queries go unanswered while probing, as the host name is not yet ours to assert.
  if (!message.response() && state_ == State::Running) answer(message, interface, from, now);
}

std::vector<Outgoing> Responder::poll(Clock::time_point now) {
  std::vector<Outgoing> out = std::move(immediate_);
  immediate_.clear();
  if (state_ == State::Probing && now >= next_probe_) {
    // Probes leave at 0, 250 and 500 ms; at 750 ms the state turns to Running, and the same call
    // sends the first announcement below. Times count from the actual poll, so a late call
    // stretches the gaps instead of bunching probes.
    if (probes_sent_ < 3) {
      for (const auto& [index, itf] : interfaces_) {
        Outgoing o{index, std::nullopt, {}};
        o.message.questions = {{instance_name(), dns::kAny, dns::kClassIn, false},
                               {host_name(), dns::kAny, dns::kClassIn, false}};
        auto recs = records(index, true);
        o.message.authorities.assign(recs.begin() + 1, recs.end());  // the unique records
        out.push_back(std::move(o));
      }
      ++probes_sent_;
      next_probe_ = now + millis(250);
    } else {
      state_ = State::Running;
      for (const auto& [index, itf] : interfaces_) {
        announcements_left_[index] = 2;
        next_announcement_[index] = now;
      }
    }
  }
  if (state_ == State::Running) {
    for (auto& [index, left] : announcements_left_) {
      if (left <= 0 || now < next_announcement_[index]) continue;
      Outgoing o{index, std::nullopt, {}};
      o.message.flags = dns::kResponseFlags;
      // Old addresses go first with TTL 0, then the current records. Erasing the entry keeps the
      // second announcement from repeating them.
      for (const auto& addr : withdrawn_[index]) {
        o.message.answers.push_back(make(host_name(), dns::kA, true, 0, addr));
      }
      withdrawn_.erase(index);
      auto recs = records(index, true);
      o.message.answers.insert(o.message.answers.end(), recs.begin(), recs.end());
      out.push_back(std::move(o));
      --left;
      next_announcement_[index] = now + millis(1000);
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now < it->second.due) {
        ++it;
        continue;
      }
      Outgoing o{it->first, std::nullopt, {}};
      o.message.flags = dns::kResponseFlags;
      o.message.answers = std::move(it->second.answers);
      o.message.additionals = std::move(it->second.additionals);
      out.push_back(std::move(o));
      it = pending_.erase(it);
    }
  }
  return out;
}

// Returns the maximum time when nothing is due and the minimum when a direct reply waits. at()
// finds its entry because both announcement maps are filled together.
Clock::time_point Responder::next_wakeup() const {
  auto next = Clock::time_point::max();
  if (state_ == State::Probing) next = next_probe_;
  for (const auto& [index, left] : announcements_left_) {
    if (left > 0) next = std::min(next, next_announcement_.at(index));
  }
  for (const auto& [index, p] : pending_) next = std::min(next, p.due);
  if (!immediate_.empty()) next = Clock::time_point::min();
  return next;
}

std::vector<Outgoing> Responder::goodbye() {
  std::vector<Outgoing> out;
  // Returns nothing while still probing.
  if (state_ != State::Running) return out;
  for (const auto& [index, itf] : interfaces_) {
    Outgoing o{index, std::nullopt, {}};
    o.message.flags = dns::kResponseFlags;
    o.message.answers = records(index, true);
    for (auto& r : o.message.answers) r.ttl = 0;
    out.push_back(std::move(o));
  }
  state_ = State::Probing;
  // A deadline at the maximum keeps poll from probing again, and leaving Running stops answers and
  // announcements.
  next_probe_ = Clock::time_point::max();
  probes_sent_ = 3;
  announcements_left_.clear();
  pending_.clear();
  return out;
}

}  // namespace quellora_discovery::mdns
