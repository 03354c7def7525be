#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include "quellora_protocol/expected.hpp"

#include "browser.hpp"
#include "responder.hpp"

namespace quellora_discovery::mdns {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  int interface = 0;
  Endpoint from;
};

// The sockets under the responder and browser; the Linux one is in linux/.
class Transport {
 public:
  virtual ~Transport() = default;
  // The interfaces to serve now: up, multicast-capable, with an IPv4 address.
  virtual std::vector<Interface> interfaces() = 0;
  virtual void join(const Interface& itf) = 0;
  virtual void leave(const Interface& itf) = 0;
  virtual void send(int interface, const std::optional<Endpoint>& to,
                    std::span<const std::uint8_t> bytes) = 0;
  // Waits for one datagram until `until`, or until wake() is called.
  virtual std::optional<Datagram> receive(Clock::time_point until) = 0;
  virtual void wake() = 0;
};

// One UDP socket on port `port` of every IPv4 address, shared with other
// responders, joined to 224.0.0.251 on each interface it is told to join.
std::expected<std::unique_ptr<Transport>, std::string> open_transport(std::uint16_t port);

// The browse events in arrival order, for one reader; ends when closed.
class EventStream {
 public:
  void push(BrowseEvent event);
  void close();
  std::optional<BrowseEvent> next();  // blocks; nothing once closed and drained

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> queue_;
  bool closed_ = false;
};

// Runs one responder and one browser over a transport on its own thread.
class Engine {
 public:
  struct Options {
    Responder::Config service;
    std::chrono::milliseconds rescan{2000};  // how often interfaces are looked at again
    bool goodbye = true;                     // withdraw the records when stopped
  };

  Engine(std::unique_ptr<Transport> transport, Options options,
         std::shared_ptr<EventStream> events);
  ~Engine();  // says goodbye, stops the thread and closes the event stream

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  void run();
  void send_all(std::vector<Outgoing> out);
  void rescan(Clock::time_point now);

  std::unique_ptr<Transport> transport_;
  Options options_;
  std::shared_ptr<EventStream> events_;
  Rng rng_;
  std::atomic<bool> stop_{false};
  std::vector<Interface> interfaces_;
  std::unique_ptr<Responder> responder_;
  std::unique_ptr<Browser> browser_;
  std::thread thread_;
};

}  // namespace quellora_discovery::mdns
