#pragma once
// The receive side of a stream's flow control: how much the peer may
// still send, and when to grant it more. No I/O, no clock of its own.
//
// Policy: credit is granted once the reader has taken at least half the
// window, and then all it has taken (so at most one window is ever in
// flight or buffered). If that half was used up within two round trips,
// the window and not the reader is the bottleneck: the window doubles, up
// to a cap and within a budget shared by the session's streams (the
// approach of rust-yamux, after QUIC's).
#include "p2p/transport/yamux/config.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace p2p::yamux {

struct ReceiveWindow {
  using Clock = std::chrono::steady_clock;

  std::uint32_t size = kInitialWindow;    // the window now (grows)
  std::uint64_t credit = kInitialWindow;  // bytes the peer may still send
  Clock::time_point last_grant{};

  // The peer sent `n` bytes; false if that is more than it was granted.
  bool take(std::uint32_t n) {
    if (n > credit) return false;
    credit -= n;
    return true;
  }

  // After the reader took data; `buffered` bytes are still unread. Returns
  // the credit to grant now (0: not yet). `growth_left` is the session's
  // remaining budget for windows beyond kInitialWindow; growth is taken
  // from it.
  std::uint32_t grant(std::size_t buffered, Clock::time_point now, std::optional<Clock::duration> rtt,
                      std::uint32_t max_size, std::size_t& growth_left) {
    std::uint64_t used = size - credit - buffered;
    if (used < size / 2) return 0;
    if (rtt && now - last_grant < 2 * *rtt && size < max_size) {
      std::uint64_t extra = std::min<std::uint64_t>({size, max_size - size, growth_left});
      size += static_cast<std::uint32_t>(extra);
      growth_left -= extra;
      used += extra;
    }
    last_grant = now;
    credit += used;
    return static_cast<std::uint32_t>(used);
  }
};

}  // namespace p2p::yamux
