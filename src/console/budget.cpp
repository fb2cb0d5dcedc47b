/*
 * Charges a string's added capacity to a Hold, which takes it from up to two shared Budgets and
 * returns it on release.
 */
#include "console/budget.hpp"

#include <algorithm>
#include <utility>

namespace console {

bool Budget::try_take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_acquire);
  for (;;) {
    // Testing n > limit_ first keeps limit_ - n from wrapping; with limit 100 and 60 used, 40 fits
    // and 41 is refused.
    if (used != 0 && (n > limit_ || used > limit_ - n)) return false;
    // A failed exchange reloads used, so the limit is checked afresh.
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel)) return true;
  }
}

// Zeroing o.bytes_ stops the moved-from Hold's destructor giving the same bytes back again.
Hold::Hold(Hold&& o) noexcept
    : connection_(std::move(o.connection_)), node_(std::move(o.node_)), bytes_(std::exchange(o.bytes_, 0)) {}

Hold& Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    connection_ = std::move(o.connection_);
    node_ = std::move(o.node_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool Hold::grow(std::size_t n) {
  if (n == 0) return true;
  if (connection_ && !connection_->try_take(n)) return false;
  if (node_ && !node_->try_take(n)) {
    if (connection_) connection_->give_back(n);
    return false;
  }
  bytes_ += n;
  return true;
}

void Hold::release() {
  if (bytes_ == 0) return;
  if (connection_) connection_->give_back(bytes_);
  if (node_) node_->give_back(bytes_);
  bytes_ = 0;
}

bool grow_within(std::string& body, std::size_t more, std::size_t cap, Hold& hold) {
  const std::size_t before = body.capacity();
  const std::size_t wanted = body.size() + more;
  if (wanted <= before) return true;
  // A full capacity of 100, 10 more and cap 150 give max(110, min(200, 150)) = 150, charging 50.
  const std::size_t after = std::max(wanted, std::min<std::size_t>(2 * before, cap));
  if (!hold.grow(after - before)) return false;
  body.reserve(after);
  return true;
}

}  // namespace console
