/*
 * Caches the DNS records of one service type and decides what to ask and what to report.
 * on_message stores the records of a response, evaluate compares each instance with what was last
 * reported and queues the changes, and take_events hands them over. poll drops expired records and
 * builds one query, copied for each interface, while next_wakeup tells when poll next has work.
 * The time is passed in and nothing is sent here, so the caller must send what poll returns and
 * call it again by that wakeup.
 */
#include "browser.hpp"

#include <algorithm>

namespace quellora_discovery::mdns {

namespace {

constexpr auto kHour = std::chrono::hours(1);

// Thousandths of a lifetime in seconds are milliseconds: a TTL of 4500 at 800 gives 3,600,000 ms,
// or 80 %. The cast comes first because a large 32-bit TTL times 1000 would overflow.
Clock::duration seconds_percent(std::uint32_t ttl, std::int64_t tenths_of_percent) {
  return millis(static_cast<std::int64_t>(ttl) * tenths_of_percent);  // ttl s * (x / 1000)
}

// Skips a question already in the list, so several PTR records due together lead to one PTR
// question.
void ask(std::vector<dns::Question>& to, std::string name, dns::Type type) {
  for (const auto& q : to) {
    if (q.type == type && dns::same_name(q.name, name)) return;
  }
  to.push_back({std::move(name), type, dns::kClassIn, false});
}

}  // namespace

Browser::Browser(std::string service_type, Rng& rng, Clock::time_point now)
    : type_(std::move(service_type)), rng_(rng) {
  // The random delay keeps nodes that start together from asking in step.
  next_query_ = now + jitter(rng_, 20, 120);
  interval_ = millis(1000);
}

template <typename T>
Browser::Cached<T> Browser::cached(T data, std::uint32_t ttl, Clock::time_point now) {
  Cached<T> c;
  c.data = std::move(data);
  c.ttl = ttl;
  c.received = now;
  // A goodbye (TTL 0) keeps the record one more second, as RFC 6762 asks.
  c.expires = ttl == 0 ? now + millis(1000) : now + std::chrono::seconds(ttl);
  // With a TTL of 0 this is due at once, so refresh_due has to rule goodbyes out by their TTL.
  c.next_refresh = now + seconds_percent(ttl, 800 + uniform(rng_, 0, 20));
  return c;
}

// The name must be the service type with exactly one label in front: for a type of three labels, a
// name of four passes and its first label is returned with escapes undone.
std::optional<std::string> Browser::instance_label(std::string_view name) const {
  const auto parts = dns::labels(name);
  const auto type = dns::labels(type_);
  if (parts.size() != type.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (!dns::same_name(parts[i + 1], type[i])) return std::nullopt;
  }
  return parts[0];
}

template <typename T>
void Browser::update(std::optional<Cached<T>>& slot, const dns::Record& r, T data,
                     Clock::time_point now) {
  // A goodbye counts only when its data equals the stored data, so a late one for an old port
  // cannot remove a newer SRV record.
  if (r.ttl == 0) {
    if (slot && slot->data == data) slot = cached(std::move(data), 0, now);
    return;
  }
  slot = cached(std::move(data), r.ttl, now);
}

void Browser::set_interfaces(const std::vector<Interface>& interfaces, Clock::time_point now) {
  std::vector<int> next;
  bool added = false;
  for (const auto& itf : interfaces) {
    next.push_back(itf.index);
    if (std::find(interfaces_.begin(), interfaces_.end(), itf.index) == interfaces_.end()) {
      added = true;
    }
  }
  interfaces_ = std::move(next);
  if (added) {
    // A new link may hold services we have not heard of: start asking afresh.
    next_query_ = std::min(next_query_, now + jitter(rng_, 20, 120));
    interval_ = millis(1000);
  }
}

void Browser::on_message(const dns::Message& message, Clock::time_point now) {
  if (!message.response()) return;  // known answers in others' queries are not cached
  std::vector<const dns::Record*> records;
  for (const auto& r : message.answers) records.push_back(&r);
  for (const auto& r : message.additionals) records.push_back(&r);

  // Finds or makes the instance under its lower-case name, keeping the first spelling seen for
  // questions and events. Names outside the service type give null. If the slots stay empty, as
  // after a goodbye for an unknown instance, the next expire erases the entry.
  auto entry = [&](const std::string& name) -> Instance* {
    auto label = instance_label(name);
    if (!label) return nullptr;
    auto [it, fresh] = instances_.try_emplace(dns::lower_name(name));
    if (fresh) {
      it->second.name = name;
      it->second.label = *label;
      it->second.next_resolve = now;
    }
    return &it->second;
  };

  for (const auto* r : records) {
    if (r->klass != dns::kClassIn) continue;
    if (const auto* target = std::get_if<dns::Ptr>(&r->data);
        target && r->type == dns::kPtr && dns::same_name(r->name, type_)) {
      // Stored in lower case because update compares the data exactly, and a goodbye spelled
      // differently must still match.
      if (auto* inst = entry(*target)) update(inst->ptr, *r, dns::lower_name(*target), now);
    } else if (const auto* srv = std::get_if<dns::Srv>(&r->data); srv && r->type == dns::kSrv) {
      if (auto* inst = entry(r->name)) update(inst->srv, *r, *srv, now);
    } else if (const auto* txt = std::get_if<dns::Txt>(&r->data); txt && r->type == dns::kTxt) {
      if (auto* inst = entry(r->name)) update(inst->txt, *r, *txt, now);
    }
  }

  // Addresses count only for host names that some instance points at.
  for (const auto* r : records) {
    // This needs a second pass because an A record may stand before the SRV record that makes its
    // host wanted.
    const auto* addr = std::get_if<dns::Ipv4>(&r->data);
    if (!addr || r->type != dns::kA || r->klass != dns::kClassIn) continue;
    const std::string host = dns::lower_name(r->name);
    const bool wanted = hosts_.contains(host) ||
                        std::any_of(instances_.begin(), instances_.end(), [&](const auto& kv) {
                          return kv.second.srv && dns::same_name(kv.second.srv->data.target, host);
                        });
    if (!wanted) continue;
    auto& list = hosts_[host];
    // The sender's set replaces older addresses, which get one last second. Those received within
    // the past second stay, since the addresses of one host can arrive as several records.
    if (r->cache_flush) {
      for (auto& c : list) {
        if (c.data != *addr && c.received + millis(1000) < now) {
          c.expires = std::min(c.expires, now + millis(1000));
        }
      }
    }
    auto same =
        std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.data == *addr; });
    if (same != list.end()) {
      *same = cached(*addr, r->ttl, now);
    } else if (r->ttl != 0) {
      list.push_back(cached(*addr, r->ttl, now));
    }
  }
  evaluate();
}

void Browser::expire(Clock::time_point now) {
  auto gone = [&](auto& slot) {
    if (slot && slot->expires <= now) slot.reset();
  };
  for (auto it = instances_.begin(); it != instances_.end();) {
    auto& inst = it->second;
    gone(inst.ptr);
    gone(inst.srv);
    gone(inst.txt);
    // A reported instance is kept even when its slots are empty, because evaluate still needs it
    // to queue the Removed event.
    const bool empty = !inst.ptr && !inst.srv && !inst.txt && !inst.reported;
    it = empty ? instances_.erase(it) : std::next(it);
  }
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    std::erase_if(it->second, [&](const auto& c) { return c.expires <= now; });
    // Empty lists must go, as poll takes a host's presence in the map to mean that it has an
    // address.
    it = it->second.empty() ? hosts_.erase(it) : std::next(it);
  }
}

void Browser::evaluate() {
  for (auto& entry : instances_) {
    Instance& inst = entry.second;
    // Addresses are not required here; when they come later, the view differs and another event is
    // queued.
    if (inst.ptr && inst.srv && inst.txt) {
      BrowseEvent view;
      view.full_name = inst.name;
      view.instance = inst.label;
      view.txt = inst.txt->data;
      view.host = inst.srv->data.target;
      view.port = inst.srv->data.port;
      if (auto h = hosts_.find(dns::lower_name(view.host)); h != hosts_.end()) {
        for (const auto& c : h->second) view.addrs.push_back(c.data);
      }
      // Sorting and removing duplicates keeps a mere change in arrival order from looking like a
      // new view.
      std::sort(view.addrs.begin(), view.addrs.end());
      view.addrs.erase(std::unique(view.addrs.begin(), view.addrs.end()), view.addrs.end());
      if (!inst.reported || *inst.reported != view) {
        inst.reported = view;
        events_.push_back(std::move(view));
      }
    } else if (inst.reported) {
      BrowseEvent removed;
      removed.kind = BrowseEvent::Kind::Removed;
      removed.full_name = inst.reported->full_name;
      removed.instance = inst.label;
      inst.reported.reset();
      events_.push_back(std::move(removed));
    }
  }
}

template <typename T>
bool Browser::refresh_due(std::optional<Cached<T>>& c, Clock::time_point now) {
  // After four refreshes without a new answer the record is left to expire.
  if (!c || c->ttl == 0 || c->refreshes >= 4 || now < c->next_refresh) return false;
  ++c->refreshes;
  // Asks again at 80, 85, 90 and 95 % of the lifetime, each with up to 2 % jitter.
  const std::int64_t tenths = 800 + 50 * c->refreshes + uniform(rng_, 0, 20);
  c->next_refresh = c->received + seconds_percent(c->ttl, tenths);
  return true;
}

std::vector<Outgoing> Browser::poll(Clock::time_point now) {
  // Expiry comes first so that evaluate sees the lapsed records as gone and the known answers
  // below have time left.
  expire(now);
  evaluate();
  std::vector<dns::Question> questions;
  for (auto& entry : instances_) {
    Instance& inst = entry.second;
    if (refresh_due(inst.ptr, now)) ask(questions, type_, dns::kPtr);
    if (refresh_due(inst.srv, now)) ask(questions, inst.name, dns::kSrv);
    if (refresh_due(inst.txt, now)) ask(questions, inst.name, dns::kTxt);
    const bool no_addrs = inst.srv && !hosts_.contains(dns::lower_name(inst.srv->data.target));
    const bool missing = inst.ptr && (!inst.srv || !inst.txt || no_addrs);
    // An instance that is complete, or has lost its PTR, gets its six tries back for the next gap.
    if (!missing) {
      inst.resolve_tries = 0;
    } else if (now >= inst.next_resolve && inst.resolve_tries < 6) {
      if (!inst.srv) ask(questions, inst.name, dns::kSrv);
      if (!inst.txt) ask(questions, inst.name, dns::kTxt);
      if (no_addrs) ask(questions, inst.srv->data.target, dns::kA);
      // The waits after successive tries are 1, 2, 4, 8, 16 and 32 s.
      inst.next_resolve = now + millis(1000LL << inst.resolve_tries);
      ++inst.resolve_tries;
    }
  }
  for (auto& [host, list] : hosts_) {
    for (auto& c : list) {
      // refresh_due takes an optional, so it works on a copy; without writing that back, the
      // refresh count would be lost and the same question asked at each poll.
      std::optional<Cached<dns::Ipv4>> slot = c;
      if (refresh_due(slot, now)) {
        c = *slot;
        ask(questions, host, dns::kA);
      }
    }
  }
  dns::Message m;
  if (now >= next_query_) {
    ask(questions, type_, dns::kPtr);
    next_query_ = now + interval_;
    // The gaps between browse queries run 1, 2, 4 s and so on, up to an hour.
    interval_ = std::min<Clock::duration>(interval_ * 2, kHour);
  }
  if (questions.empty()) return {};
  m.questions = std::move(questions);
  const bool browsing = std::any_of(m.questions.begin(), m.questions.end(), [&](const auto& q) {
    return q.type == dns::kPtr && dns::same_name(q.name, type_);
  });
  if (browsing) {
    for (const auto& entry : instances_) {
      const Instance& inst = entry.second;
      if (!inst.ptr || inst.ptr->ttl == 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(inst.ptr->expires - now);
      const std::int64_t ttl = inst.ptr->ttl;
      // With a TTL of 4500, a record with 2250 s left is listed and one with 2249 s is not. A PTR
      // due for refresh at 80 % is therefore left out, and responders still answer for it.
      if (left.count() * 2 < ttl) continue;  // too old to vouch for
      dns::Record r;
      r.name = type_;
      r.type = dns::kPtr;
      r.ttl = static_cast<std::uint32_t>(left.count());
      r.data = dns::Ptr(inst.name);
      m.answers.push_back(std::move(r));
    }
  }
  std::vector<Outgoing> out;
  for (int index : interfaces_) out.push_back({index, std::nullopt, m});
  return out;
}

// The conditions here mirror those in poll and must change with them; a time that poll does not
// act on would wake the caller again and again.
Clock::time_point Browser::next_wakeup() const {
  auto next = next_query_;
  const auto consider = [&](const auto& c) {
    next = std::min(next, c.expires);
    if (c.ttl > 0 && c.refreshes < 4) next = std::min(next, c.next_refresh);
  };
  for (const auto& entry : instances_) {
    const Instance& inst = entry.second;
    if (inst.ptr) consider(*inst.ptr);
    if (inst.srv) consider(*inst.srv);
    if (inst.txt) consider(*inst.txt);
    const bool no_addrs = inst.srv && !hosts_.contains(dns::lower_name(inst.srv->data.target));
    if (inst.ptr && (!inst.srv || !inst.txt || no_addrs) && inst.resolve_tries < 6) {
      next = std::min(next, inst.next_resolve);
    }
  }
  for (const auto& [host, list] : hosts_) {
    for (const auto& c : list) consider(c);
  }
  return next;
}

// Events are handed over once. evaluate queues only changes, so a batch the caller drops is not
// repeated.
std::vector<BrowseEvent> Browser::take_events() {
  std::vector<BrowseEvent> out = std::move(events_);
  events_.clear();
  return out;
}

}  // namespace quellora_discovery::mdns
