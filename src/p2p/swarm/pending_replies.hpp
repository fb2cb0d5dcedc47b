#pragma once
// Requests a handler has handed to its behaviour, waiting for the answers
// that come back, matched by number. Kademlia and AutoNAT serve inbound
// requests this way: the stream's coroutine takes a number, emits the
// request with it and waits here; on_behaviour_message fills the answer
// in. Lives on the connection's strand, with its handler.
#include "p2p/swarm/handler.hpp"
#include "p2p/transport/notify.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace p2p::swarm {

template <class Answer>
class PendingReplies {
 public:
  explicit PendingReplies(asio::any_io_executor strand) : answered_(strand) {}

  // Requests waiting for their answer.
  std::size_t size() const { return waiting_.size(); }

  // The number of a new request, waited for from now on.
  std::uint64_t open() {
    const std::uint64_t id = next_++;
    waiting_.emplace(id, std::nullopt);
    return id;
  }

  // Forgets `id` (its request never reached the behaviour).
  void cancel(std::uint64_t id) { waiting_.erase(id); }

  // The behaviour's answer to `id`; ignored once nobody waits for it.
  void answer(std::uint64_t id, Answer answer) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    it->second = std::move(answer);
    answered_.notify();
  }

  // Waits for the answer to `id`, then forgets `id`. nullopt when the wait
  // is cancelled or the connection began to close first. Safe to cancel.
  asio::awaitable<std::optional<Answer>> wait(std::uint64_t id, HandlerContext ctx) {
    while (!waiting_.at(id)) {
      if (!co_await answered_.wait() || ctx.closing()) {
        waiting_.erase(id);
        co_return std::nullopt;
      }
    }
    std::optional<Answer> out = std::move(waiting_.at(id));
    waiting_.erase(id);
    co_return out;
  }

 private:
  Notify answered_;
  std::map<std::uint64_t, std::optional<Answer>> waiting_;
  std::uint64_t next_ = 1;
};

}  // namespace p2p::swarm
