#include "p2p/mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace p2p::mdns {

namespace {

namespace ip = boost::asio::ip;

ip::address_v4 to_address(const sockaddr* sa) {
  const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
  return ip::address_v4(ntohl(sin->sin_addr.s_addr));
}

std::optional<ip::address_v4> ip4_of(const Multiaddr& a) {
  const auto& cs = a.components();
  if (cs.empty() || cs.front().protocol != Protocol::ip4 || cs.front().value.size() != 4) return std::nullopt;
  ip::address_v4::bytes_type b;
  std::copy(cs.front().value.begin(), cs.front().value.end(), b.begin());
  return ip::address_v4(b);
}

}  // namespace

boost::system::result<std::vector<Interface>> multicast_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return boost::system::error_code(errno, boost::system::system_category());
  std::vector<Interface> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    Interface iface{it->ifa_name, to_address(it->ifa_addr),
                    it->ifa_netmask ? to_address(it->ifa_netmask) : ip::address_v4::broadcast()};
    if (std::find(out.begin(), out.end(), iface) == out.end()) out.push_back(std::move(iface));
  }
  freeifaddrs(list);
  return out;
}

std::vector<Multiaddr> addresses_for(const Interface& iface, const std::vector<Multiaddr>& listen) {
  const auto mask = iface.netmask.to_uint();
  std::vector<Multiaddr> same_subnet, others;
  for (const auto& a : listen) {
    auto ip = ip4_of(a);
    if (!ip || ip->is_loopback() || ip->is_unspecified()) continue;
    if ((ip->to_uint() & mask) == (iface.address.to_uint() & mask))
      same_subnet.push_back(a);
    else
      others.push_back(a);
  }
  return same_subnet.empty() ? others : same_subnet;
}

}  // namespace p2p::mdns
