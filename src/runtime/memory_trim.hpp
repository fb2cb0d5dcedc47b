#pragma once
// Handing memory back after a burst of connections.
//
// Connections come and go in bursts (peers dialling at once, a browser's
// connections, a scan of the console port), and when they end their memory
// goes back to the C allocator, not to the system: glibc keeps freed pages
// in its arenas, so the process would stay as large as its largest burst.
// Each connection holds a ConnectionTally while it lives; when the count
// has fallen well below its peak since the last trim, the allocator is
// asked to return its free pages (malloc_trim), once the closing has
// quietened down, on the blocking pool.
//
// Thread-safe; tallies may be made and dropped on any thread.
#include <cstddef>

namespace runtime {

// Connections that must have closed since the last trim, counted from the
// peak, before the next one.
inline constexpr std::size_t kTrimAfterClosed = 32;

class ConnectionTally {
 public:
  ConnectionTally();
  ~ConnectionTally();
  ConnectionTally(const ConnectionTally&) = delete;
  ConnectionTally& operator=(const ConnectionTally&) = delete;
};

// Connections tallied now (for tests), and trims done so far.
std::size_t tallied_connections();
std::size_t memory_trims();

}  // namespace runtime
