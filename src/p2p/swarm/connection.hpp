#pragma once
// The task of one connection (internal to the swarm).
//
// Each connection runs on its own serial executor (its "strand": a worker
// context, or a strand of a shared one): set-up
// (TCP, Noise, Yamux), then the Yamux session with one ConnectionHandler
// per behaviour. It accepts the peer's streams, negotiates their protocol
// (multistream accept; "na" for protocols nobody serves) and hands each to
// the handler of its behaviour; it opens streams for handlers; it closes
// itself when idle for the configured time. It talks to the swarm (engine
// thread) only through two bounded queues:
//
//   to the swarm (shared by all connections, bounded, senders wait):
//     Established → SetupFailed | HandlerEvent* → Closed
//   from the swarm (one per connection, bounded):
//     Start | Deny, then Notify* and Close
//
// Closing the command queue from the swarm's side means the same as
// Close. After Established the task waits for Start (carrying the
// handlers, created on the engine thread and handed over) or Deny.
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/types.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/transport/tcp.hpp"
#include "p2p/upgrade/upgrade.hpp"
#include "runtime/memory_trim.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace p2p::swarm {

// Which behaviour serves each inbound protocol.
struct ProtocolTable {
  std::unordered_map<std::string, std::size_t> behaviour_of;
};

namespace msg {
struct Established {
  ConnectionId id;
  PeerId peer;
  Endpoint endpoint;
};
struct SetupFailed {
  ConnectionId id;
  error_code error;
};
struct HandlerEvent {
  ConnectionId id;
  std::size_t behaviour;
  Message event;
};
struct Closed {
  ConnectionId id;
  error_code cause;
};
}  // namespace msg
using ConnectionMessage = std::variant<std::monostate, msg::Established, msg::SetupFailed, msg::HandlerEvent, msg::Closed>;

namespace cmd {
struct Start {
  std::vector<std::unique_ptr<ConnectionHandler>> handlers;
};
struct Deny {
  error_code reason;
};
struct Notify {
  std::size_t behaviour;
  Message message;
};
struct Close {
  error_code cause;
};
}  // namespace cmd
using Command = std::variant<std::monostate, cmd::Start, cmd::Deny, cmd::Notify, cmd::Close>;

using MessageChannel = asio::experimental::concurrent_channel<void(error_code, ConnectionMessage)>;
using CommandChannel = asio::experimental::concurrent_channel<void(error_code, Command)>;

// What every connection of one swarm shares; immutable once made.
struct ConnectionShared {
  Keypair identity;
  Config config;
  std::shared_ptr<MessageChannel> to_swarm;
  std::shared_ptr<const ProtocolTable> protocols;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `strand` is the connection's serial executor: handlers run one at a time.
  static std::shared_ptr<Connection> create(asio::any_io_executor strand, std::shared_ptr<const ConnectionShared> shared,
                                            ConnectionId id);
  ~Connection();

  std::shared_ptr<CommandChannel> commands() const { return commands_; }

  // Dials the addresses (at most dial_concurrency at once; the first that
  // completes the set-up wins) and runs the connection.
  void start_outbound(std::vector<Multiaddr> addresses, std::optional<PeerId> expected);
  // Runs an accepted socket (which lives on the strand).
  void start_inbound(tcp::Socket socket);

 private:
  friend class HandlerContext;
  Connection(asio::any_io_executor strand, std::shared_ptr<const ConnectionShared> shared, ConnectionId id);

  struct Dialled {
    upgrade::Upgraded upgraded;
    Endpoint endpoint;
  };
  asio::awaitable<void> run_outbound(std::vector<Multiaddr> addresses, std::optional<PeerId> expected);
  asio::awaitable<void> run_inbound(tcp::Socket socket);
  asio::awaitable<boost::system::result<Dialled>> dial_one(Multiaddr address, std::optional<PeerId> expected);
  asio::awaitable<boost::system::result<Dialled>> dial_any(std::vector<Multiaddr> addresses, std::optional<PeerId> expected);
  asio::awaitable<void> serve(upgrade::Upgraded upgraded, Endpoint endpoint);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> command_loop();
  asio::awaitable<void> idle_watch();
  asio::awaitable<void> negotiate_inbound(std::unique_ptr<ByteStream> stream, ActivityGuard guard);
  asio::awaitable<void> report(ConnectionMessage message);

  // HandlerContext's side.
  asio::awaitable<boost::system::result<Stream>> open_stream(std::vector<std::string> protocols);
  asio::awaitable<bool> emit(std::size_t behaviour, Message event);
  void spawn(asio::awaitable<void> task);
  void set_keep_alive(std::size_t behaviour, bool keep);

  void begin_close(error_code cause);
  bool idle() const;

  asio::any_io_executor strand_;
  std::shared_ptr<const ConnectionShared> shared_;
  const ConnectionId id_;
  std::shared_ptr<CommandChannel> commands_;

  ConnectionInfo info_;
  std::shared_ptr<yamux::Session> session_;
  std::vector<std::unique_ptr<ConnectionHandler>> handlers_;
  std::vector<bool> keep_alive_;
  std::shared_ptr<StreamTracker> tracker_;  // counted streams, negotiating ones included
  std::size_t negotiating_inbound_ = 0;

  bool closing_ = false;
  error_code close_cause_;
  Notify closing_changed_;

  // Tasks bound to the connection's life (handlers' and our own loops).
  struct Task {
    asio::cancellation_signal signal;
    bool done = false;
  };
  std::list<Task> tasks_;
  std::size_t tasks_running_ = 0;
  Notify task_finished_;

  runtime::ConnectionTally tally_;  // memory goes back to the system after bursts
};

}  // namespace p2p::swarm
