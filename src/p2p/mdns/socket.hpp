#pragma once
// One interface's multicast DNS socket: bound to 0.0.0.0:5353 beside any
// other mDNS responder on the machine (SO_REUSEADDR and SO_REUSEPORT: the
// kernel hands every one of them a copy of each group datagram), a member
// of 224.0.0.251 on this interface only, and sending out of it.
#include "p2p/mdns/interfaces.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

namespace p2p::mdns {

inline constexpr std::uint16_t kPort = 5353;
inline const boost::asio::ip::address_v4 kGroup{0xE00000FBu};  // 224.0.0.251

// The socket is non-blocking: a send that would block is dropped (mDNS
// repeats itself anyway).
boost::system::result<boost::asio::ip::udp::socket> open_socket(boost::asio::any_io_executor executor,
                                                                const Interface& iface);

}  // namespace p2p::mdns
