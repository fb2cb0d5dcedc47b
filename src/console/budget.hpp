#pragma once
// Memory budgets for what clients make the console hold (request bodies,
// retrieval answers). A Budget is a counter with a limit, safe from any
// thread; a Hold is what one holder has taken from two budgets at once
// (its connection's and the node's), given back when it goes.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace console {

class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes n bytes when they fit under the limit, or when nothing at all is
  // held (so one thing larger than the whole budget can still pass, alone).
  bool try_take(std::size_t n);
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }

  std::size_t used() const { return used_.load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes held against a connection's budget and the node's together: taken
// from both or from neither. Either budget may be null (not counted).
// Move-only; gives everything back when destroyed. Not thread-safe itself:
// one owner at a time.
class Hold {
 public:
  Hold() = default;
  Hold(std::shared_ptr<Budget> connection, std::shared_ptr<Budget> node)
      : connection_(std::move(connection)), node_(std::move(node)) {}
  Hold(Hold&& o) noexcept;
  Hold& operator=(Hold&& o) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  // Adds n bytes; false (and nothing taken) when either budget is full.
  bool grow(std::size_t n);
  // Gives back everything held.
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<Budget> connection_;
  std::shared_ptr<Budget> node_;
  std::size_t bytes_ = 0;
};

// Gives `body` room for `more` bytes, capacity doubling up to `cap`, and
// counts what its capacity grows by against the hold. False when the
// budget has no room.
bool grow_within(std::string& body, std::size_t more, std::size_t cap, Hold& hold);

}  // namespace console
