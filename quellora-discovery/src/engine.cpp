/*
 * Drives a responder and a browser from one thread over one transport and passes what the browser
 * finds to a reader elsewhere. Each round of the loop sends what is due, waits for a datagram
 * until the earliest wakeup, and feeds it to both. Once the thread runs, only it touches the two,
 * so they need no lock; the event stream has its own.
 */
#include "engine.hpp"

#include <algorithm>

#include "quellora_thread/thread.hpp"

namespace quellora_discovery::mdns {

void EventStream::push(BrowseEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<BrowseEvent> EventStream::next() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Closing does not discard events: the queue is drained first, and only then does the reader get
  // nothing.
  if (queue_.empty()) return std::nullopt;
  BrowseEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

Engine::Engine(std::unique_ptr<Transport> transport, Options options,
               std::shared_ptr<EventStream> events)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      events_(std::move(events)),
      rng_(std::random_device{}()) {
  const auto now = Clock::now();
  responder_ = std::make_unique<Responder>(options_.service, rng_, now);
  browser_ = std::make_unique<Browser>(options_.service.service_type, rng_, now);
  rescan(now);
  // Started last, because run() uses the members set up above.
  thread_ = quellora_thread::start("mdns", [this] { run(); });
}

Engine::~Engine() {
  // The flag goes first: a wake before it could let the loop see no stop and wait again. The
  // stream is closed after the join, so no event is pushed behind the close.
  stop_ = true;
  transport_->wake();
  thread_.join();
  events_->close();
}

void Engine::send_all(std::vector<Outgoing> out) {
  for (const auto& o : out) {
    auto bytes = dns::encode(o.message);
    if (!bytes) continue;  // names were checked when the service was described
    transport_->send(o.interface, o.to, *bytes);
  }
}

void Engine::rescan(Clock::time_point now) {
  auto next = transport_->interfaces();
  if (next == interfaces_) return;
  for (const auto& itf : interfaces_) {
    if (std::none_of(next.begin(), next.end(), [&](auto& n) { return n.index == itf.index; })) {
      transport_->leave(itf);
    }
  }
  for (const auto& itf : next) {
    if (std::none_of(interfaces_.begin(), interfaces_.end(),
                     [&](auto& o) { return o.index == itf.index; })) {
      transport_->join(itf);
    }
  }
  interfaces_ = std::move(next);
  responder_->set_interfaces(interfaces_, now);
  browser_->set_interfaces(interfaces_, now);
}

void Engine::run() {
  auto next_scan = Clock::now() + options_.rescan;
  while (!stop_) {
    auto now = Clock::now();
    if (now >= next_scan) {
      rescan(now);
      next_scan = now + options_.rescan;
    }
    send_all(responder_->poll(now));
    send_all(browser_->poll(now));
    for (auto& e : browser_->take_events()) events_->push(std::move(e));

    const auto until = std::min({responder_->next_wakeup(), browser_->next_wakeup(), next_scan});
    auto datagram = transport_->receive(std::max(until, now));
    if (!datagram) continue;
    const int index = datagram->interface;
    // Drops datagrams from interfaces not being served, including those whose index stayed 0 for
    // want of arrival information.
    if (std::none_of(interfaces_.begin(), interfaces_.end(),
                     [&](auto& i) { return i.index == index; })) {
      continue;
    }
    auto message = dns::parse(datagram->bytes);
    if (!message) continue;  // not a DNS message we can read: dropped
    // The wait may have been long, so the time is taken afresh before lifetimes are counted from
    // it.
    now = Clock::now();
    responder_->on_message(*message, index, datagram->from, now);
    browser_->on_message(*message, now);
    for (auto& e : browser_->take_events()) events_->push(std::move(e));
  }
  if (options_.goodbye) send_all(responder_->goodbye());
}

}  // namespace quellora_discovery::mdns
