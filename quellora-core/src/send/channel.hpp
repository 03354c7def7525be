/*
 * Passes items from any number of `Tx` handles to a receiver through one locked queue. The shared
 * state counts live handles, which is how `recv_for` tells a quiet channel from a finished one.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

// An unbounded multi-producer channel whose receiver sees it closed once
// every sending end is gone.
namespace quellora::send {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    int senders = 0;
  };

 public:
  class Tx {
   public:
    explicit Tx(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    // Copies are counted as well. With no move constructor declared, moving a `Tx` also copies,
    // and the count stays right.
    Tx(const Tx& o) : s_(o.s_) { add(); }
    Tx& operator=(const Tx&) = delete;
    ~Tx() {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->cv.notify_all();
    }
    void send(T item) const {
      std::lock_guard lock(s_->mutex);
      s_->items.push_back(std::move(item));
      s_->cv.notify_one();
    }

   private:
    void add() {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  enum class Status { item, timeout, closed };

  Channel() : s_(std::make_shared<State>()) {}
  // The channel itself is not counted, so take a sender before receiving; with none, `recv_for`
  // reports closed at once.
  Tx sender() const { return Tx(s_); }

  Status recv_for(std::chrono::milliseconds limit, std::optional<T>& out) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
    // Checked before the sender count, so queued items are still delivered after the last sender
    // is gone.
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return Status::item;
    }
    return s_->senders == 0 ? Status::closed : Status::timeout;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quellora::send
