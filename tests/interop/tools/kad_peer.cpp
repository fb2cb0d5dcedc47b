// A Kademlia peer built on our stack, for the interop tests: the node's
// own DHT behaviour in server mode, told of other peers on its command
// line exactly as the engine loop tells it of discovered ones, so its
// automatic bootstrap runs as the node's would.
//
//   kad_peer --listen <multiaddr> [--peer <multiaddr>/p2p/<id>]...
//     prints "LISTEN <multiaddr>/p2p/<id>" per listen address, then
//     "ROUTING <id>" whenever a peer enters the routing table,
//     "CONNECTED <id>" per connection, and "BOOTSTRAP <peers answering>
//     <ok|timeout>" when a bootstrap ends; runs until killed.
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace swarm = p2p::swarm;

[[noreturn]] void fail(const std::string& text, int code = 1) {
  std::cout << "ERROR " << text << std::endl;
  std::_Exit(code);
}

asio::awaitable<void> report(swarm::Swarm& s) {
  for (;;) {
    auto event = co_await s.next_event();
    if (auto* a = std::get_if<swarm::NewListenAddr>(&event)) {
      std::cout << "LISTEN " << a->address.with_p2p(s.local_peer_id())->to_string() << std::endl;
    } else if (auto* c = std::get_if<swarm::ConnectionEstablished>(&event)) {
      std::cout << "CONNECTED " << c->peer.to_base58() << std::endl;
    } else if (auto* b = std::get_if<swarm::BehaviourEvent>(&event)) {
      if (auto* r = b->get<p2p::kad::RoutingUpdated>()) {
        std::cout << "ROUTING " << r->peer.to_base58() << std::endl;
      } else if (auto* q = b->get<p2p::kad::QueryResult>(); q && q->kind == p2p::kad::QueryKind::bootstrap) {
        std::cout << "BOOTSTRAP " << q->closest.size() << (q->timed_out ? " timeout" : " ok") << std::endl;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::vector<p2p::Multiaddr> peers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--peer") {
      auto a = p2p::Multiaddr::parse(value);
      if (!a || !a->peer_id()) fail("not an address with /p2p: " + value, 2);
      peers.push_back(*a);
    } else {
      fail("unknown option " + flag, 2);
    }
  }
  auto address = p2p::Multiaddr::parse(listen);
  if (!address) fail("usage: kad_peer --listen <multiaddr> [--peer <multiaddr>/p2p/<id>]...", 2);

  runtime::Runtime rt;
  const p2p::Keypair identity = p2p::Keypair::generate();
  swarm::Swarm s(rt.engine().get_executor(), rt.worker_source(), identity);
  auto kad = std::make_shared<p2p::kad::Behaviour>(rt.engine().get_executor(), s.local_peer_id());
  kad->set_mode(p2p::kad::Mode::server);
  if (!s.add_behaviour(kad) || !s.add_behaviour(std::make_shared<p2p::ping::Behaviour>()))
    fail("protocol registration failed");
  asio::co_spawn(rt.engine(), report(s), asio::detached);
  if (auto listening = s.listen(*address); !listening) fail("listen failed: " + listening.error().message());
  for (const auto& p : peers) kad->add_address(*p.peer_id(), p.without_p2p());
  rt.run_engine();
  std::_Exit(0);
}
