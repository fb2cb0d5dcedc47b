#pragma once
// Bytes moved on the node's peer connections, read from the kernel rather
// than counted in the p2p stack: one sock_diag dump (netlink) gives every
// TCP socket's tcp_info, matched here by its address pair. These are wire
// bytes (Noise and Yamux framing included), what a traffic graph shows.
//
// Any thread; each call opens and closes its own netlink socket.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace console {

struct SocketBytes {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;  // acknowledged by the peer
};

using SocketKey = std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint>;  // local, remote

// The counts of the established TCP sockets among `wanted`; nullopt when
// the kernel cannot be asked (no sock_diag). Sockets not found are absent.
std::optional<std::map<SocketKey, SocketBytes>> tcp_socket_bytes(const std::vector<SocketKey>& wanted);

// Totals over the node's life from per-connection counts seen now and then:
// a connection's last count stays in the total once it is gone (bytes it
// moved after its last sample are missed). Thread-safe.
class TrafficTally {
 public:
  // Every connection open now (by connection id) with its count, or
  // nullopt when it could not be read this time (its last count stands).
  // Returns the totals, closed connections included.
  SocketBytes update(const std::vector<std::pair<std::uint64_t, std::optional<SocketBytes>>>& open);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, SocketBytes> last_;
  SocketBytes closed_;
};

}  // namespace console
