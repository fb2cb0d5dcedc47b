#include "p2p/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace p2p::tcp {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

TcpStream::TcpStream(Socket socket) : socket_(std::move(socket)) {
  error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);  // for the attempts without waiting below
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

TcpStream::~TcpStream() {
  error_code ec;
  socket_.close(ec);
}

asio::any_io_executor TcpStream::get_executor() { return socket_.get_executor(); }

asio::awaitable<std::pair<error_code, std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  // Usually the socket is readable already (the reader waited for it):
  // then the bytes are taken at once, without a round through the
  // scheduler, so the caller's borrowed buffers go back before anything
  // else runs on this thread.
  error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, n};
  auto [aec, an] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  co_return std::pair{aec, an};
}

asio::awaitable<void> TcpStream::wait_readable() {
  // Readiness, not data: no buffer is needed until the bytes are there.
  (void)co_await socket_.async_wait(Socket::wait_read, kTuple);
}

asio::awaitable<error_code> TcpStream::write(std::span<const std::uint8_t> data) {
  // Our own loop rather than asio::async_write, which hands the kernel at
  // most 64 KiB per call: a batch of frames goes out in one system call
  // whenever the socket buffer has room for it.
  while (!data.empty()) {
    // At once while the socket buffer has room (as with reads above);
    // waiting only when it is full.
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [aec, an] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
      ec = aec;
      n = an;
    }
    if (ec) co_return ec;
    data = data.subspan(n);
  }
  co_return error_code{};
}

asio::awaitable<error_code> TcpStream::close_write() {
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  co_return ec;
}

void TcpStream::reset() {
  error_code ec;
  if (!socket_.is_open()) return;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

asio::awaitable<boost::system::result<std::unique_ptr<TcpStream>>> connect(asio::any_io_executor executor,
                                                                             Endpoint endpoint) {
  Socket socket(executor);
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  if (ec) co_return ec;
  co_return std::make_unique<TcpStream>(std::move(socket));
}

boost::system::result<TcpListener> TcpListener::bind(asio::any_io_executor executor, const Endpoint& endpoint,
                                                     int backlog) {
  asio::ip::tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.protocol() == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(backlog, ec);
  if (ec) return ec;
  return TcpListener(std::move(acceptor));
}

Endpoint TcpListener::local_endpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

std::vector<Endpoint> TcpListener::listen_endpoints() const {
  const auto local = local_endpoint();
  if (!local.address().is_unspecified()) return {local};
  std::vector<Endpoint> out;
  if (local.address().is_v4()) {
    for (const auto& a : interface_addresses_v4()) out.emplace_back(a, local.port());
  } else {
    // The IPv6 wildcard reports itself; nothing of ours listens on IPv6.
    out.push_back(local);
  }
  return out;
}

asio::awaitable<std::pair<error_code, Socket>> TcpListener::accept(asio::any_io_executor socket_executor) {
  auto accepted = co_await acceptor_.async_accept(socket_executor, kTuple);
  co_return std::pair{std::get<0>(accepted), std::move(std::get<1>(accepted))};
}

void TcpListener::close() {
  error_code ec;
  acceptor_.close(ec);
}

std::vector<asio::ip::address_v4> interface_addresses_v4() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;  // nobody reaches an address on a downed interface
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace p2p::tcp
