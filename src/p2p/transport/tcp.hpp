#pragma once
// TCP transport: a ByteStream over a socket, a listener and a dialer.
//
// Sockets run with TCP_NODELAY on (libp2p frames are small and latency
// matters more than segment count) and listeners with a backlog of
// kListenBacklog. Listening on the IPv4 wildcard address reports one
// address per local IPv4 interface address, all with the chosen port.
//
// Threading: a TcpStream belongs to its socket's executor (a connection's
// strand); a TcpListener to the executor it was opened on.
#include "p2p/transport/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <vector>

namespace p2p::tcp {

using Endpoint = asio::ip::tcp::endpoint;
using Socket = asio::ip::tcp::socket;

inline constexpr int kListenBacklog = 1024;

class TcpStream final : public ByteStream {
 public:
  // Takes a connected socket and turns TCP_NODELAY on.
  explicit TcpStream(Socket socket);
  ~TcpStream() override;

  asio::any_io_executor get_executor() override;
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<error_code> close_write() override;
  // Closes the socket with an RST (linger 0): pending operations fail.
  void reset() override;
  asio::awaitable<void> wait_readable() override;

  Endpoint local_endpoint() const { return local_; }
  Endpoint remote_endpoint() const { return remote_; }

 private:
  Socket socket_;
  Endpoint local_;
  Endpoint remote_;
};

// Connects to `endpoint`; the socket lives on `executor`. Safe to cancel
// midway (the half-open socket is closed).
asio::awaitable<boost::system::result<std::unique_ptr<TcpStream>>> connect(asio::any_io_executor executor,
                                                                             Endpoint endpoint);

class TcpListener {
 public:
  // Opens, binds (SO_REUSEADDR) and listens. Errors: the address cannot be
  // bound (in use, not local, no permission).
  static boost::system::result<TcpListener> bind(asio::any_io_executor executor, const Endpoint& endpoint,
                                                 int backlog = kListenBacklog);

  // The bound endpoint, with the port the system chose.
  Endpoint local_endpoint() const;
  // The addresses the listener can be reached at: the bound endpoint, or
  // for a wildcard address one endpoint per local interface address of its
  // family (IPv4 only for the IPv4 wildcard), deduplicated, in interface
  // order.
  std::vector<Endpoint> listen_endpoints() const;

  // Accepts one connection; the new socket lives on `socket_executor`.
  // Safe to cancel.
  asio::awaitable<std::pair<error_code, Socket>> accept(asio::any_io_executor socket_executor);
  void close();

 private:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  asio::ip::tcp::acceptor acceptor_;
};

// Every IPv4 address of the machine's interfaces that are up (loopback
// included), in the order the operating system lists them.
std::vector<asio::ip::address_v4> interface_addresses_v4();

}  // namespace p2p::tcp
