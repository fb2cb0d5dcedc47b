#pragma once
// Multicast DNS peer discovery (libp2p mDNS document; RFC 6762), IPv4, as
// a swarm behaviour with no protocol of its own on connections.
//
// On every up, multicast-capable IPv4 interface it keeps one socket
// (socket.hpp). It asks for "_p2p._udp.local" at start and then after
// 0.5 s, 1 s, 2 s ... up to the query interval, as long as no answer has
// come yet or the last round found a new peer; then every query interval.
// Each round also picks up interfaces that came or went. It answers queries, on the interface they came in on, with
// our listen addresses in that interface's subnet, and announces them
// unsolicited when they change. Answers from peers become Discovered
// events, entries whose TTL ran out Expired events; the addresses found
// also serve dials by peer id (addresses_of_peer). Datagrams that do not
// parse, or say nothing of the service, change nothing.
//
// Lives on the engine thread, like the swarm; its sockets and timers run
// on the engine executor.
#include "p2p/mdns/config.hpp"
#include "p2p/mdns/interfaces.hpp"
#include "p2p/mdns/peers.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace p2p::mdns {

namespace asio = boost::asio;

// BehaviourEvents: (peer, address) entries seen for the first time, and
// entries whose lifetime ended, each in the order found. Addresses end in
// /p2p/<peer>.
struct Discovered {
  std::vector<Entry> peers;
};
struct Expired {
  std::vector<Entry> peers;
};

class Behaviour final : public swarm::Behaviour {
 public:
  // Fails, saying why, when the config cannot be used or the system's
  // interfaces cannot be listed. An interface whose socket cannot be
  // opened (port taken without sharing) is left out, not an error.
  static boost::system::result<std::shared_ptr<Behaviour>, std::string> create(asio::any_io_executor engine,
                                                                               PeerId local, Config config = {});
  Behaviour(asio::any_io_executor engine, PeerId local, Config config);
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // The interfaces with an open socket.
  std::vector<Interface> interfaces() const;

  // swarm::Behaviour
  std::unique_ptr<swarm::ConnectionHandler> new_handler(const swarm::ConnectionInfo& info) override;
  void on_new_listen_addr(const Multiaddr& address) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  // One interface's socket and its answer pacing.
  struct Link {
    Link(asio::any_io_executor ex, Interface i, asio::ip::udp::socket s)
        : iface(std::move(i)), socket(std::move(s)), answer_timer(ex) {}
    Interface iface;
    asio::ip::udp::socket socket;
    asio::steady_timer answer_timer;
    bool answer_pending = false;
    Clock::time_point last_answer{};
  };

  void start();
  void refresh_interfaces();
  void query_round();
  void schedule_query(Duration after);
  void send(Link& link, const std::vector<std::uint8_t>& datagram);
  void request_answer(const std::shared_ptr<Link>& link, Duration delay);
  void answer(Link& link);
  void on_datagram(const Link& link, std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  void schedule_expiry();
  void expire();
  static asio::awaitable<void> receive(Behaviour* self, std::weak_ptr<int> alive, std::shared_ptr<Link> link);

  asio::any_io_executor engine_;
  PeerId local_;
  Config config_;
  std::map<std::string, std::shared_ptr<Link>> links_;  // by interface name and address
  std::vector<Multiaddr> listen_;
  DiscoveredPeers found_;
  std::deque<swarm::ToSwarm> out_;
  asio::steady_timer query_timer_;
  asio::steady_timer expiry_timer_;
  Duration probe_;        // the next wait while no answer has come
  bool answered_ = false;
  bool found_in_round_ = false;  // a new peer since the last query
  std::uint16_t last_query_id_ = 0;
  std::mt19937 rng_{std::random_device{}()};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // callbacks check it
};

}  // namespace p2p::mdns
