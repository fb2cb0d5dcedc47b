/*
 * Assembles the node: a swarm plus the protocol behaviours registered with it. build_node first
 * tries the identity key, then constructs the Node, whose constructor creates each behaviour and
 * adds it to the swarm. Subscribing and listening are separate later calls that work on those
 * members. Failures take two forms: returned strings from the key check, subscribe and listen, and
 * a thrown Fault from the constructor.
 */
#include "engine/node.hpp"

#include "engine/startup.hpp"

#include "p2p/core/multiaddr.hpp"
#include "p2p/transport/noise/config.hpp"

#include <exception>
#include <vector>

namespace engine {

namespace {

// Noise proves our identity by signing its static key with the identity
// key (prefix || X25519 key). Make one such signature up front and check
// it, so a key pair that cannot serve Noise is a start-up error rather
// than a failure of every later connection.
boost::system::result<void, std::string> check_noise_identity(const p2p::Keypair& keypair) {
  std::vector<std::uint8_t> message(p2p::noise::kStaticKeySignaturePrefix.begin(),
                                    p2p::noise::kStaticKeySignaturePrefix.end());
  // Zero bytes take the place of a real X25519 key; only the length matters here, because the
  // check is about the identity key.
  message.resize(message.size() + p2p::noise::kKeySize, 0);
  try {
    auto signature = keypair.sign(message);
    // The public key goes through its encoded form and back, so an encoding that does not decode
    // is caught along with a bad signature.
    auto key = p2p::PublicKey::decode(keypair.public_key_proto());
    if (!key || !key->verify(message, signature))
      return std::string("Noise configuration: the identity key's signature does not verify");
  } catch (const std::exception& e) {
    return std::string("Noise configuration: ") + e.what();
  }
  return {};
}

}  // namespace

p2p::swarm::Config node_swarm_config() {
  p2p::swarm::Config config;
  config.idle_connection_timeout = kIdleConnectionTimeout;
  return config;
}

// swarm_ is initialised before the body runs, which is why the behaviours below can ask it for the
// local peer id.
Node::Node(asio::any_io_executor engine, runtime::ExecutorSource workers, const NodeIdentity& identity)
    : swarm_(engine, std::move(workers), identity.keypair, node_swarm_config()) {
  const p2p::gossipsub::Config gossip_config;
  // The same gossip_config is checked here and handed to the behaviour on the next line, so an
  // invalid one stops construction before any behaviour exists.
  if (auto problem = p2p::gossipsub::check_config(gossip_config)) throw Fault("Gossipsub config", *problem);
  behaviour_.gossipsub = std::make_shared<p2p::gossipsub::Behaviour>(engine, identity.keypair, gossip_config);
  behaviour_.kademlia = std::make_shared<p2p::kad::Behaviour>(engine, swarm_.local_peer_id());
  auto mdns = p2p::mdns::Behaviour::create(engine, swarm_.local_peer_id());
  // Unlike its neighbours, mDNS comes from a factory that can fail, and that failure ends the
  // construction of the whole node.
  if (!mdns) throw Fault("mDNS config", mdns.error());
  behaviour_.mdns = std::move(*mdns);
  behaviour_.upnp = std::make_shared<p2p::upnp::Behaviour>(engine);
  behaviour_.autonat = std::make_shared<p2p::autonat::Behaviour>(engine, swarm_.local_peer_id());
  behaviour_.ping = std::make_shared<p2p::ping::Behaviour>();
  // The members claim distinct protocols, so adding them cannot fail.
  (void)swarm_.add_behaviour(behaviour_.gossipsub);
  (void)swarm_.add_behaviour(behaviour_.kademlia);
  (void)swarm_.add_behaviour(behaviour_.mdns);
  (void)swarm_.add_behaviour(behaviour_.upnp);
  (void)swarm_.add_behaviour(behaviour_.autonat);
  (void)swarm_.add_behaviour(behaviour_.ping);
}

boost::system::result<void, std::string> Node::subscribe(std::string_view topic) {
  auto joined = behaviour_.gossipsub->subscribe(std::string(topic));
  if (!joined) return "subscribing to " + std::string(topic) + " failed: " + joined.error().message();
  return {};
}

// A malformed address is reported before the swarm is asked to listen, so the two failures carry
// different messages.
boost::system::result<void, std::string> Node::listen(std::string_view address) {
  auto parsed = p2p::Multiaddr::parse(address);
  if (!parsed) return "invalid listen address " + std::string(address);
  auto listening = swarm_.listen(*parsed);
  if (!listening) return "listening on " + std::string(address) + " failed: " + listening.error().message();
  return {};
}

// Only the Noise check comes back as an error string; a Fault from the Node constructor passes
// through to the caller, who must handle both.
boost::system::result<std::unique_ptr<Node>, std::string> build_node(const NodeIdentity& identity,
                                                                    asio::any_io_executor engine,
                                                                    runtime::ExecutorSource workers) {
  if (auto checked = check_noise_identity(identity.keypair); !checked) return checked.error();
  return std::make_unique<Node>(engine, std::move(workers), identity);
}

}  // namespace engine
