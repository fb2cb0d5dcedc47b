#include "p2p/mdns/socket.hpp"

#include <boost/asio/ip/multicast.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

namespace p2p::mdns {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

constexpr int kReceiveBuffer = 1 << 20;

error_code set_int(ip::udp::socket& s, int level, int name, int value) {
  if (::setsockopt(s.native_handle(), level, name, &value, sizeof value) != 0)
    return error_code(errno, boost::system::system_category());
  return {};
}

}  // namespace

boost::system::result<ip::udp::socket> open_socket(boost::asio::any_io_executor executor, const Interface& iface) {
  ip::udp::socket s(executor);
  error_code ec;
  s.open(ip::udp::v4(), ec);
  if (ec) return ec;
  s.set_option(ip::udp::socket::reuse_address(true), ec);
  if (ec) return ec;
#ifdef SO_REUSEPORT
  if ((ec = set_int(s, SOL_SOCKET, SO_REUSEPORT, 1))) return ec;
#endif
  s.bind(ip::udp::endpoint(ip::address_v4::any(), kPort), ec);
  if (ec) return ec;
#ifdef IP_MULTICAST_ALL
  // Only the groups this socket joined, on the interface it joined them:
  // without it Linux hands every socket on the port the group traffic of
  // every interface, and we could not tell where a query came from.
  if ((ec = set_int(s, IPPROTO_IP, IP_MULTICAST_ALL, 0))) return ec;
#endif
  s.set_option(ip::multicast::join_group(kGroup, iface.address), ec);
  if (ec) return ec;
  s.set_option(ip::multicast::outbound_interface(iface.address), ec);
  if (ec) return ec;
  // Other responders on this machine (a second node) hear us through the loop.
  s.set_option(ip::multicast::enable_loopback(true), ec);
  if (ec) return ec;
  s.set_option(ip::multicast::hops(255), ec);
  if (ec) return ec;
  // Room for a burst: when a LAN full of nodes starts, every query is
  // answered by every node at once, while our engine thread may be busy;
  // an answer dropped here is not repeated for minutes. Best effort (the
  // system caps it).
  (void)set_int(s, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  s.non_blocking(true, ec);
  if (ec) return ec;
  return s;
}

}  // namespace p2p::mdns
