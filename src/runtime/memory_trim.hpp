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
//
// The allocator's slack is bounded as well, from the start of any process
// that links this: glibc raises its trim threshold to twice the largest
// block it has handed back to the kernel so far (a 1 MiB buffer makes it
// 2 MiB) and leaves that much free at the top of every thread's arena,
// which malloc_trim does not reach (it trims only the main arena's top).
// A 2 GiB upload left the node 4 MiB larger that way, in three arenas. So
// the two thresholds are fixed instead: blocks from kMapFrom up are mapped
// on their own and unmapped when freed, and an arena keeps at most
// kKeepFree free at its top.
#include <cstddef>

namespace runtime {

inline constexpr std::size_t kMapFrom = 256 * 1024;
inline constexpr std::size_t kKeepFree = 256 * 1024;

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
