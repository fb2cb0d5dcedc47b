#pragma once
// Checks a stored sealed file's tags on several blocking-pool threads at
// once, before any of it is deciphered: the calling thread takes windows
// one after another, and helpers posted to the pool join in while windows
// remain. A retrieval sends nothing until every tag has passed, so this is
// its time to the first byte; the clear text is made afterwards, one window
// at a time, as the answer is sent.
#include "vault/sealed.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace transfers {

struct TagVerdict {
  enum class End {
    passed,      // every window's tag verifies
    failed,      // a window's does not: `failure` is the lowest such offset
    unreadable,  // a read failed, or the file ended before `length`
    cancelled,   // `cancelled` answered true first: no failure to report
  };
  End end = End::passed;
  vault::OpenFailure failure;  // when failed
};

// Checks the windows of the first `length` bytes of `fd` (read with pread,
// so the descriptor's offset is left alone) as vault::open_sealed_file
// cuts them, reading each in pieces of a few hundred KiB: nothing the size
// of a window is held. A failure is the one open_sealed_file would report
// (the lowest offset). `cancelled` (empty: never) is asked before each
// piece, from any of the threads. Blocks the calling thread (run it
// through run_blocking); never waits on a helper that has not started, so
// a busy pool only means fewer helpers.
TagVerdict verify_sealed_file(const vault::Key& key, int fd, std::uint64_t length, std::size_t helpers,
                              const std::function<bool()>& cancelled = {});

// The buffer each thread checking a file of `length` bytes reads into.
std::size_t piece_size(std::uint64_t length);

// Reads exactly buf.size() bytes of `fd` at `offset`: false on an error or
// an early end.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> buf);

}  // namespace transfers
