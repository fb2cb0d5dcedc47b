/*
 * Keeps the admitted connections under a cap and picks which one gives way when it is full.
 * admit() links a new Entry at the back of entries_; leave(), called early or by the destructor,
 * unlinks it through remove(). The mutex guards the list and live_, and a displaced connection's
 * close is posted only after it is released.
 */
#include "console/connections.hpp"

#include <boost/asio/post.hpp>
#include <sys/resource.h>

#include <algorithm>

namespace console {

std::shared_ptr<ConnectionTable> ConnectionTable::create(std::size_t cap, std::shared_ptr<Counters> counters) {
  // At least 1: a cap of 0 would make an empty table count as full and turn everyone away.
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(std::max<std::size_t>(cap, 1), std::move(counters)));
}

ConnectionTable::Entry::~Entry() { leave(); }

// Resetting table_ makes a second call, such as the destructor's, do nothing; an Entry that was
// turned away never had a table_.
void ConnectionTable::Entry::leave() {
  close_ = nullptr;
  if (auto table = table_.lock()) table->remove(*this);
  table_.reset();
}

void ConnectionTable::remove(Entry& e) {
  std::lock_guard lock(mutex_);
  entries_.erase(e.where_);
  // admit() already took a displaced entry out of live_, so it must not be subtracted twice.
  if (!e.displaced_.load(std::memory_order_acquire)) --live_;
  if (counters_) counters_->closed();
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::admit(asio::any_io_executor executor,
                                                               std::function<void()> close) {
  auto entry = std::shared_ptr<Entry>(new Entry());
  entry->executor_ = executor;
  entry->close_ = std::move(close);

  std::weak_ptr<Entry> victim;
  asio::any_io_executor victim_executor;
  {
    std::lock_guard lock(mutex_);
    if (live_ >= cap_) {
      // The least busy, oldest first: idle, then receiving.
      Entry* chosen = nullptr;
      for (Phase wanted : {Phase::idle, Phase::receiving}) {
        for (Entry* e : entries_) {
          if (!e->displaced_.load(std::memory_order_acquire) && e->phase() == wanted) {
            chosen = e;
            break;
          }
        }
        if (chosen) break;
      }
      if (!chosen) {
        if (counters_) counters_->turned_away();
        return nullptr;
      }
      if (counters_) counters_->displaced();
      chosen->displaced_.store(true, std::memory_order_release);
      --live_;
      // Expired already when its owner is letting it go right now.
      victim = chosen->weak_from_this();
      victim_executor = chosen->executor_;
    }
    // The list may briefly exceed cap_, since a displaced entry stays linked until it leaves.
    entry->where_ = entries_.insert(entries_.end(), entry.get());
    entry->table_ = weak_from_this();  // listed: its destructor takes it out
    ++live_;
    if (counters_) counters_->admitted();
  }
  if (victim_executor) {
    // Closed on its own executor, and only if it is still there by then.
    asio::post(victim_executor, [victim = std::move(victim)] {
      if (auto e = victim.lock(); e && e->close_) e->close_();
    });
  }
  return entry;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t connection_cap(std::size_t max_connections, std::size_t reserved_descriptors, std::size_t ceiling) {
  if (max_connections != 0) return max_connections;
  rlimit rl{};
  std::size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) files = static_cast<std::size_t>(rl.rlim_cur);
  else if (rl.rlim_cur == RLIM_INFINITY) files = 2 * ceiling + reserved_descriptors;
  const std::size_t spare = files > reserved_descriptors ? files - reserved_descriptors : 0;
  // With 1024 files and 256 reserved, 768 are spare and the cap is 384; with 200 files none are
  // spare and 16 applies.
  return std::clamp<std::size_t>(spare / 2, 16, ceiling);
}

}  // namespace console
