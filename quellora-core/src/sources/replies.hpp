#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

// Which request an event on one control session answers. The server answers
// every request with exactly one event, in order, and pushes state events
// unasked in between; a pending queue hands each answer to its request.
namespace quellora::sources {

// Names one queued request, so its waiter can find the answer (0: nobody waits).
using Ticket = std::uint64_t;

// A request sent on the session, awaiting its answer.
struct Sent {
  Ticket ticket = 0;
  quellora_protocol::Request request;
};

class Replies {
 public:
  void sent(Ticket ticket, const quellora_protocol::Request& request);
  // The request this event answers, taken off the queue; none for a push, the
  // greeting or an event that answers nothing pending.
  std::optional<Sent> answer(const quellora_protocol::Event& event);
  std::size_t pending() const { return queue_.size(); }

 private:
  std::deque<Sent> queue_;
  // Taken by the last `routes`, which a following `peers` shows to have been
  // the head of a state push instead.
  std::optional<Sent> maybe_push_;
};

}  // namespace quellora::sources
