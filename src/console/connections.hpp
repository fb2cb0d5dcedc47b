#pragma once
// The console's connections, counted against a cap below the open-file
// limit. Each connection registers an Entry for its lifetime and says which
// phase it is in. When the table is full, a new connection displaces the
// one that loses least: an idle connection first, then one still reading
// a request head or handshake, oldest first; a connection busy with a
// request (a body, a handler, an answer) is never displaced. When every
// connection is busy the new one is turned away.
//
// Thread safety: admit() and Entry::set() may be called from any thread;
// a displaced connection is closed on its own executor.
#include "console/counters.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace console {

namespace asio = boost::asio;

enum class Phase : std::uint8_t {
  idle,       // nothing owed either way: before the first byte, or between requests
  receiving,  // reading a request head (or the TLS handshake)
  busy,       // a request under way: body, handler or answer
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  class Entry : public std::enable_shared_from_this<Entry> {
   public:
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    void set(Phase p) { phase_.store(p, std::memory_order_release); }
    // The connection is over: it leaves the table and can no longer be
    // closed through it. Called on its executor; the destructor does it too.
    void leave();
    Phase phase() const { return phase_.load(std::memory_order_acquire); }

   private:
    friend class ConnectionTable;
    Entry() = default;
    std::weak_ptr<ConnectionTable> table_;  // empty once it has left
    std::list<Entry*>::iterator where_;
    asio::any_io_executor executor_;
    std::function<void()> close_;  // run on executor_, only while the Entry lives
    std::atomic<Phase> phase_{Phase::receiving};
    std::atomic<bool> displaced_{false};
  };

  // Connections admitted, closed, displaced and turned away are counted in
  // `counters` when there are counters.
  static std::shared_ptr<ConnectionTable> create(std::size_t cap, std::shared_ptr<Counters> counters = nullptr);

  // Registers a connection that runs on `executor`; `close` breaks it (closes
  // its socket) and is called there, only while the returned Entry lives.
  // Null when the table is full of busy connections: turn the new one away.
  // The Entry must be destroyed on `executor`, before what `close` touches.
  std::shared_ptr<Entry> admit(asio::any_io_executor executor, std::function<void()> close);

  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  ConnectionTable(std::size_t cap, std::shared_ptr<Counters> counters) : cap_(cap), counters_(std::move(counters)) {}
  void remove(Entry& e);

  const std::size_t cap_;
  const std::shared_ptr<Counters> counters_;
  mutable std::mutex mutex_;
  // Oldest first. An Entry leaves the list in its destructor, under the
  // mutex, so every pointer here is valid while the mutex is held.
  std::list<Entry*> entries_;
  std::size_t live_ = 0;  // entries not yet displaced
};

// The cap for `limits.max_connections` == 0: half the open files left after
// the reserve (a connection may hold a file open too), within [16, ceiling].
std::size_t connection_cap(std::size_t max_connections, std::size_t reserved_descriptors, std::size_t ceiling);

}  // namespace console
