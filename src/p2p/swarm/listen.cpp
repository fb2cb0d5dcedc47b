// Listening: TCP listeners on the engine context, whose accepted sockets
// each become one Connection task, with a bound on set-ups under way.
#include "p2p/swarm/error.hpp"
#include "p2p/swarm/swarm_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace p2p::swarm {

namespace {

// Accept errors that say "not now" rather than "never": the listener
// pauses briefly and goes on.
bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

using boost::system::result;
using detail::kTuple;
using detail::rethrow;

result<ListenerId> Swarm::Impl::listen(const Multiaddr& address) {
  if (shut_down) return make_error_code(Error::swarm_shut_down);
  auto endpoint = address.tcp_endpoint();
  if (!endpoint || address.peer_id()) return make_error_code(Error::unsupported_address);
  auto bound = tcp::TcpListener::bind(engine, *endpoint);
  if (!bound) return bound.error();
  start();
  const ListenerId id = next_listener++;
  auto listener = std::make_shared<Listener>(Listener{std::move(*bound)});
  listeners.emplace(id, listener);
  for (const auto& ep : listener->socket.listen_endpoints()) {
    auto a = Multiaddr::from_tcp(ep);
    if (std::find(listen_addrs.begin(), listen_addrs.end(), a) != listen_addrs.end()) continue;
    listen_addrs.push_back(a);
    for (auto& b : behaviours) b->on_new_listen_addr(a);
    push_event(NewListenAddr{id, a});
  }
  asio::co_spawn(engine, accept_loop(shared_from_this(), id, listener), rethrow);
  return id;
}

asio::awaitable<void> Swarm::Impl::accept_loop(std::shared_ptr<Impl> self, ListenerId id,
                                         std::shared_ptr<Listener> listener) {
  asio::steady_timer pause(self->engine);
  for (;;) {
    // At the set-up limit, accept nothing: further peers wait in the
    // listen backlog (the kernel completes their TCP handshake) until a
    // set-up ends, rather than being accepted only to be dropped.
    while (self->pending_incoming >= self->config.max_pending_incoming && !self->shut_down && !listener->closed)
      co_await self->incoming_room.wait();
    if (self->shut_down || listener->closed) co_return;
    auto executor = self->workers();
    auto accepted = co_await listener->socket.accept(executor);
    auto& [ec, socket] = accepted;
    if (self->shut_down || listener->closed) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (!transient_accept_error(ec)) {
        listener->closed = true;
        self->push_event(ListenerClosed{id, ec});
        co_return;
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    self->accept(std::move(socket), executor);
  }
}

void Swarm::Impl::accept(tcp::Socket socket, asio::any_io_executor strand) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const ConnectionId id = next_connection_id();
  auto connection = Connection::create(strand, shared, id);
  Entry entry;
  entry.role = Role::listener;
  entry.endpoint.role = Role::listener;
  entry.endpoint.remote = Multiaddr::from_tcp(remote);
  entry.commands = connection->commands();
  connections.emplace(id, std::move(entry));
  ++pending_incoming;
  connection->start_inbound(std::move(socket));
}

}  // namespace p2p::swarm
