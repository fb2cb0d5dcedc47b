#pragma once
// Kademlia ("/ipfs/kad/1.0.0", libp2p kad-dht document) as a swarm
// behaviour: the routing table and the in-memory record store; the answers
// a server-mode node gives to FIND_NODE, GET_VALUE, PUT_VALUE,
// ADD_PROVIDER, GET_PROVIDERS and PING; and our own iterative queries
// (closest peers, records, providers) with bootstrap and the store's
// upkeep on timers. Its table makes peers dialable by id
// (addresses_of_peer).
//
// Lives on the engine thread, with its timers on the engine executor; its
// handlers (handler.hpp) read and write the streams on the connections'
// strands.
//
// Peers enter the routing table through add_address (the engine's
// discoveries) and when they speak the protocol on a connection we dialled
// (so the address is one they listen on): a peer that answers one of our
// queries is in the table from then on. Peers an answer merely names are
// dialled by the query at the addresses given, and kept only once they
// answer themselves, so nobody can fill our table with names.
#include "p2p/kad/config.hpp"
#include "p2p/kad/handler.hpp"
#include "p2p/kad/query.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/kad/store.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

namespace p2p::kad {

namespace asio = boost::asio;

enum class Mode { client, server };

using QueryId = std::uint64_t;

// A peer entered the routing table (a BehaviourEvent).
struct RoutingUpdated {
  PeerId peer;
  Multiaddr address;
};

enum class QueryKind { closest_peers, bootstrap, get_record, put_record, get_providers, add_provider };

// A query ended (a BehaviourEvent).
struct QueryResult {
  QueryId id;
  QueryKind kind;
  bool timed_out = false;
  // The peers that answered, closest to the key first (at most K; for a
  // bootstrap, those of its first lookup, towards our own id).
  std::vector<PeerId> closest;
  std::optional<Bytes> value;          // get_record: the first record found
  std::vector<PeerInfo> providers;     // get_providers
  std::size_t stored = 0;              // put_record, add_provider: peers that took it
};

class Behaviour final : public swarm::TypedBehaviour<handler::FromBehaviour, handler::ToBehaviour> {
 public:
  // Starts the periodic bootstrap and the store's upkeep timers on `engine`.
  Behaviour(asio::any_io_executor engine, PeerId local, Config config = {});
  ~Behaviour() override;

  // Server mode answers requests from any peer at once; it applies to
  // existing and future connections.
  void set_mode(Mode mode) { mode_ = mode; }
  Mode mode() const { return mode_; }
  // Records an address of a peer in the routing table (making it dialable by id).
  RoutingTable::Update add_address(const PeerId& peer, const Multiaddr& address);

  // Queries. Each ends in one QueryResult; nullopt when it cannot start
  // (an empty routing table, or Config::max_queries running).
  //
  // A lookup of our own id, then of a random key in each bucket's range
  // from the closest filled bucket out.
  std::optional<QueryId> bootstrap();
  std::optional<QueryId> get_closest_peers(Bytes key);
  std::optional<QueryId> get_record(Bytes key);
  // Stores the record here (as ours, re-published on its interval) and at
  // the K peers closest to its key.
  std::optional<QueryId> put_record(Bytes key, Bytes value);
  std::optional<QueryId> get_providers(Bytes key);
  // Announces us as a provider of `key` here and at the K closest peers,
  // again every provider re-publication interval.
  std::optional<QueryId> start_providing(Bytes key);

  const RoutingTable& routing_table() const { return table_; }
  const MemoryStore& store() const { return store_; }
  std::size_t running_queries() const { return queries_.size(); }

  // swarm::Behaviour
  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo& info) override;
  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t others) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, swarm::ConnectionId id, boost::system::error_code error) override;
  void on_new_listen_addr(const Multiaddr& address) override;
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  struct Query {
    QueryKind kind;
    Bytes key;  // the key of the lookup under way
    ClosestPeers lookup;
    Clock::time_point deadline;
    bool storing = false;      // put_record, add_provider: the lookup is done, the stores are out
    Message store;             // what the storing phase sends
    std::size_t store_waiting = 0;
    std::vector<Bytes> then;   // bootstrap: keys still to look up
    bool refreshing = false;   // bootstrap: past the lookup of our own id
    unsigned round = 0;        // which lookup (a bootstrap makes several)
    QueryResult result;
    // Addresses that answers gave for peers not in the table.
    std::unordered_map<PeerId, std::vector<Multiaddr>> addresses;
  };
  struct Pending {
    QueryId query;
    PeerId peer;
    bool store;
    unsigned round;
    Clock::time_point deadline;
  };

  // ---- server side (behaviour.cpp) ----
  handler::Response answer(const PeerId& source, std::uint64_t id, const Message& request);
  std::vector<Message::Peer> closer_peers(const std::string& key, const PeerId& source) const;
  void confirm(const PeerId& peer, swarm::ConnectionId id);

  // ---- queries (queries.cpp) ----
  std::optional<QueryId> start(QueryKind kind, Bytes key, Message store = {});
  // start, then the first round of requests.
  std::optional<QueryId> start_and_advance(QueryKind kind, Bytes key, Message store = {});
  void seed(Query& q);
  Message lookup_request(const Query& q) const;
  void send(QueryId id, const PeerId& peer, Message message, bool store);
  void advance(QueryId id);
  void finish(QueryId id, bool timed_out);
  // One of our requests ended: with the peer's answer, or failed (an
  // error, its connection gone, its deadline passed).
  void resolve(std::uint64_t request, std::optional<swarm::ConnectionId> connection,
               const boost::system::result<Message>& response);
  void learn(Query& q, const Message::Peer& wire);
  void fail_requests(const PeerId& peer);
  void check_deadlines();
  std::vector<Bytes> refresh_keys() const;

  // ---- timers (maintenance.cpp) ----
  void routing_table_grew();
  void schedule(asio::steady_timer& timer, Clock::duration after, void (Behaviour::*fire)());
  void periodic_bootstrap();
  void automatic_bootstrap();
  void tick();
  void maintain();

  std::shared_ptr<const Config> config_;
  PeerId local_;
  Mode mode_ = Mode::client;
  RoutingTable table_;
  MemoryStore store_;
  // Connections of each peer, and whether we dialled them (only a dialled
  // address is one the peer can be reached at).
  std::unordered_map<PeerId, std::unordered_map<swarm::ConnectionId, swarm::Endpoint>> connections_;
  std::vector<Multiaddr> listen_;
  std::deque<swarm::ToSwarm> out_;
  Clock::time_point last_expiry_{};

  std::map<QueryId, Query> queries_;
  QueryId next_query_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;  // our requests in flight
  std::uint64_t next_request_ = 1;
  // Requests for peers being dialled, sent once connected.
  std::unordered_map<PeerId, std::vector<handler::Outbound>> awaiting_dial_;
  std::optional<QueryId> bootstrap_running_;
  // Keys we provide, and when to announce each again.
  std::map<Bytes, Clock::time_point, BytesLess> providing_;

  asio::steady_timer bootstrap_timer_;
  asio::steady_timer automatic_timer_;
  bool automatic_armed_ = false;
  asio::steady_timer tick_timer_;
  bool tick_armed_ = false;
  asio::steady_timer maintenance_timer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // timer callbacks check it
};

}  // namespace p2p::kad
