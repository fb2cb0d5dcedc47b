#pragma once
// The node's status for the console: a snapshot of plain data that the
// engine loop fills on its own thread, and the desk through which the
// console asks for one.
//
// The node's state stays with its owner. A status request carries a
// one-shot reply; the console queues it on the desk's channel and waits a
// bounded time, the engine loop takes it between two events and answers
// with a snapshot. Nothing here touches the node, and nothing is secret: a
// snapshot holds ids, addresses, counters, never a key.
//
// Threads: the desk's receiving end belongs to the engine context (one
// thread), like the engine channel's; ask() and the reply may be used from
// any thread.
#include "runtime/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// One TCP connection of a peer, for counting its bytes by the socket.
struct StatusSocket {
  std::uint64_t connection = 0;
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
};

struct ConnectedPeer {
  std::string id;                      // base58
  std::vector<std::string> addresses;  // the remote address of each connection
  bool outbound = false;               // we dialled its first connection
  std::chrono::steady_clock::duration connected_for{};
  std::vector<std::string> protocols;  // those it was seen to speak with us
  std::string gossip;                  // "explicit", "mesh" or "connected"
  std::optional<std::chrono::steady_clock::duration> rtt;  // last ping
  std::vector<StatusSocket> sockets;
};

struct DiscoveredPeer {
  std::string id;
  std::vector<std::string> addresses;
  std::chrono::steady_clock::duration since_seen{};  // since it was last discovered or connected
  std::string why;                                    // why it is not connected, when known
};

// The gossip router's running totals (message data bytes).
struct GossipCounts {
  std::uint64_t published_messages = 0;
  std::uint64_t published_bytes = 0;
  std::uint64_t received_messages = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t relayed_messages = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint64_t refused = 0;
  std::uint64_t duplicates_dropped = 0;
};

// One packet the loop published from the engine channel. `number` counts
// every packet since start; `peers` is how many peers' queues took it (0
// when the router refused it), nullopt when the router does not say.
struct PublishedPacket {
  std::uint64_t number = 0;
  std::size_t bytes = 0;
  std::optional<std::size_t> peers;
};

struct UpnpMapping {
  std::string internal_address;
  std::string external_address;
  std::uint16_t port = 0;
};

struct NodeStatus {
  std::string peer_id;
  std::vector<std::string> listen_addresses;
  std::vector<ConnectedPeer> connected;
  std::vector<DiscoveredPeer> discovered;
  std::optional<GossipCounts> gossip;
  std::vector<PublishedPacket> published;  // the most recent, oldest first
  std::size_t kad_table = 0;               // peers in the routing table
  std::size_t kad_records = 0;             // records in the store
  std::size_t kad_provided_keys = 0;
  std::string autonat = "unknown";         // "unknown", "public" or "private"
  std::optional<UpnpMapping> upnp;
};

// Holds the single answer to one request. Capacity one: the engine never
// waits to give it. Bound to the asker's executor, whose context must
// outlive the request (the console's workers live as long as the process).
using StatusReply = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NodeStatus)>;

struct StatusRequest {
  std::shared_ptr<StatusReply> reply;
};

// The status channel of one engine context, made with the engine state at
// start-up: the state keeps it for the console, and the engine main hands
// it to the engine loop.
class StatusDesk {
 public:
  // Requests queued and not yet taken by the engine; beyond it a request is
  // refused at once, so a stuck engine cannot gather them without bound.
  static constexpr std::size_t kMaxPending = 64;

  // `engine` must run on a single thread (the engine context).
  explicit StatusDesk(boost::asio::any_io_executor engine)
      : started_(std::chrono::steady_clock::now()), channel_(runtime::make_channel<StatusRequest>(std::move(engine))) {}

  // Queues a request; nullopt when too many wait already. The reply
  // completes on `caller`.
  std::optional<std::shared_ptr<StatusReply>> ask(const boost::asio::any_io_executor& caller) {
    if (pending_.fetch_add(1, std::memory_order_acq_rel) >= kMaxPending) {
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
    auto reply = std::make_shared<StatusReply>(caller, 1);
    std::lock_guard lock(mutex_);
    if (!channel_ || channel_->first.send(StatusRequest{reply})) {
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
    return reply;
  }

  // Engine context only: the next request, if one is queued.
  std::optional<StatusRequest> try_take() {
    std::optional<StatusRequest> request;
    if (channel_) request = channel_->second.try_recv();
    if (request) pending_.fetch_sub(1, std::memory_order_acq_rel);
    return request;
  }
  // Engine context only: completes when a request is queued (safe to cancel).
  boost::asio::awaitable<void> wait() { return channel_->second.wait(); }

  // Before the engine context goes (the channel's timer belongs to it);
  // later requests are refused.
  void close() {
    std::lock_guard lock(mutex_);
    channel_.reset();
  }

  // Since the desk was made (at start-up, with the engine state).
  std::chrono::steady_clock::duration uptime() const { return std::chrono::steady_clock::now() - started_; }

 private:
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::size_t> pending_{0};
  std::mutex mutex_;  // ask() against close()
  // The desk keeps a sender, so the receiver never sees end-of-stream.
  std::optional<std::pair<runtime::Sender<StatusRequest>, runtime::Receiver<StatusRequest>>> channel_;
};

}  // namespace engine
