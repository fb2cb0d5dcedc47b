#pragma once
// Gossipsub as a swarm behaviour: the node-wide router.
//
// Lives on the engine thread with the swarm; its handlers (handler.hpp) run
// on the connections' strands and reach it only through messages. The
// router keeps, per topic, the mesh (peers we exchange full messages
// with), fanout peers for topics we publish to without subscribing, the
// subscribed peers, back-offs, and a message cache that answers IWANT and
// feeds IHAVE gossip; explicit peers get every message of their topics
// directly and never join a mesh. Its work is split by concern:
//   behaviour.cpp  connections, subscribe/publish, what goes to the swarm
//   router.cpp     received RPCs: subscriptions, messages and forwarding
//   mesh.cpp       GRAFT/PRUNE, joining and leaving, mesh and fanout upkeep
//   gossip.cpp     IHAVE, IWANT, IDONTWANT
//   heartbeat.cpp  the periodic timer that drives the upkeep
//
// Events (BehaviourEvent): MessageEvent, Subscribed, Unsubscribed,
// NotSupported (events.hpp). Beyond Config::event_buffer untaken events
// the oldest are dropped; nothing the router needs depends on them.
#include "p2p/core/keys.hpp"
#include "p2p/gossipsub/caches.hpp"
#include "p2p/gossipsub/config.hpp"
#include "p2p/gossipsub/counters.hpp"
#include "p2p/gossipsub/error.hpp"
#include "p2p/gossipsub/events.hpp"
#include "p2p/gossipsub/handler.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <any>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace p2p::gossipsub {

namespace asio = boost::asio;

// A configuration the router cannot work with; the text says why.
std::optional<std::string> check_config(const Config& config);

class Behaviour final : public swarm::TypedBehaviour<handler::FromBehaviour, handler::ToBehaviour> {
 public:
  // The heartbeat runs on `engine`, the swarm's engine executor. `config`
  // must pass check_config.
  Behaviour(asio::any_io_executor engine, Keypair keypair, Config config = {});
  ~Behaviour() override;

  // Joins a topic (its id on the wire is the plain name); false when
  // subscribed already.
  boost::system::result<bool> subscribe(const std::string& topic);
  // Leaves a topic; false when not subscribed.
  bool unsubscribe(const std::string& topic);
  // Signs and queues one message. Refused when no connected peer is
  // subscribed to the topic, when the encoded RPC exceeds the transmit
  // size, or for a duplicate.
  boost::system::result<MessageId> publish(const std::string& topic, std::span<const std::uint8_t> data);
  // Keeps a connection to `peer` (dialling it now and at every check when
  // missing) and sends it every message of the topics it subscribes to,
  // outside the mesh.
  void add_explicit_peer(const PeerId& peer);

  // For tests and tools.
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  bool is_explicit(const PeerId& peer) const { return explicit_.contains(peer); }
  const Config& config() const { return *config_; }
  const Counters& counters() const { return counters_; }
  // Peers whose queues took the last message publish() accepted.
  std::size_t last_publish_peers() const { return last_publish_peers_; }

  // swarm::Behaviour
  std::vector<std::string> protocols() const override { return gossipsub::protocols(); }
  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo& info) override;
  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t others) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  struct Peer {
    std::vector<swarm::ConnectionId> connections;  // we send on the first
    // Frames handed to each connection's handler and not yet reported
    // drained, and their bytes; with outgoing_ they make the peer's send queue.
    struct Queued {
      std::size_t frames = 0;
      std::size_t bytes = 0;
    };
    std::unordered_map<swarm::ConnectionId, Queued> queued;
    std::size_t pending_bytes = 0;                 // of its frames in outgoing_
    bool outbound = false;                         // the first connection was our dial
    std::optional<Version> version;                // once a stream is negotiated
    bool unsupported = false;
    std::set<std::string> topics;
    TimeCache dont_send;                           // ids the peer asked not to get
    std::size_t ihave_received = 0;                // this heartbeat
    std::size_t ids_asked = 0;                     // this heartbeat, through IWANT
    Peer(Clock::duration dont_send_ttl, std::size_t dont_send_cap) : dont_send(dont_send_ttl, dont_send_cap) {}
  };
  using PeerSet = std::set<PeerId>;

  // behaviour.cpp
  Peer* find(const PeerId& peer);
  bool speaks_gossipsub(const Peer& p) const { return p.version.has_value() && !p.unsupported; }
  // Queues a frame for the peer; false when its send queue is full (the
  // frame is dropped).
  bool send(const PeerId& peer, Frame frame, Clock::time_point expires = Clock::time_point::max());
  void send_control(const PeerId& peer, const pb::RPC& rpc);
  void count_relayed(const MessageCache::Entry& entry) {
    ++counters_.relayed_messages;
    counters_.relayed_bytes += entry.data_bytes;
  }
  void emit(std::any event);
  void remove_peer(const PeerId& peer);
  pb::RPC subscription_rpc(const std::string& topic, bool subscribe) const;

  // router.cpp
  void handle_rpc(const PeerId& source, handler::Rpc rpc);
  void handle_subscription(const PeerId& source, const pb::RPC::SubOpts& sub);
  void handle_message(const PeerId& source, handler::ReceivedMessage received);
  void forward(const PeerId& source, const MessageId& id, const MessageCache::Entry& entry);

  // mesh.cpp
  void join(const std::string& topic);
  void leave(const std::string& topic);
  void handle_graft(const PeerId& peer, const pb::ControlGraft& graft);
  void handle_prune(const PeerId& peer, const pb::ControlPrune& prune);
  void send_graft(const PeerId& peer, const std::string& topic);
  void send_prune(const PeerId& peer, const std::string& topic, Clock::duration backoff);
  bool graftable(const PeerId& peer, const std::string& topic, Clock::time_point now) const;
  void maintain_mesh(const std::string& topic, Clock::time_point now);
  void maintain_fanout(Clock::time_point now);
  void opportunistic_graft(const std::string& topic, Clock::time_point now);
  void check_explicit_peers();
  double score(const PeerId& peer) const;

  // gossip.cpp
  void handle_ihave(const PeerId& peer, const pb::ControlMessage& control, Clock::time_point now);
  void handle_iwant(const PeerId& peer, const pb::ControlMessage& control);
  void handle_idontwant(const PeerId& peer, const pb::ControlMessage& control, Clock::time_point now);
  void send_idontwant(const PeerId& source, const MessageId& id, const MessageCache::Entry& entry);
  void emit_gossip();
  void send_ids(const PeerId& peer, const std::string* topic, std::vector<MessageId> ids, int kind);

  // heartbeat.cpp
  void schedule_heartbeat(Clock::duration after);
  void heartbeat();

  std::shared_ptr<const Config> config_;
  Keypair keypair_;
  PeerId local_;
  std::uint64_t next_seqno_;
  std::mt19937_64 rng_;

  std::unordered_map<PeerId, Peer> peers_;
  std::set<std::string> subscriptions_;
  std::map<std::string, PeerSet> topic_peers_;
  std::map<std::string, PeerSet> mesh_;
  std::map<std::string, PeerSet> fanout_;
  std::map<std::string, Clock::time_point> fanout_last_publish_;
  std::unordered_set<PeerId> explicit_;
  Backoffs backoffs_;
  TimeCache seen_;
  // The ids of seen_ that were validated (all but the ones a peer merely
  // announced), shared with the handlers.
  std::shared_ptr<ValidatedIds> validated_;
  TimeCache published_;
  MessageCache mcache_;
  // Ids asked for with IWANT, not asked again until the follow-up time ends.
  std::unordered_map<MessageId, Clock::time_point> promises_;

  // Towards the swarm: per-connection sends first, then dials and closes,
  // events, and each peer's gathered frames in turn.
  std::deque<swarm::ToSwarm> requests_;
  std::deque<std::any> events_;
  std::unordered_map<PeerId, std::vector<handler::Outgoing>> outgoing_;
  std::deque<PeerId> outgoing_order_;

  asio::steady_timer heartbeat_timer_;
  std::uint64_t heartbeat_ticks_ = 0;
  Counters counters_;
  std::size_t last_publish_peers_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // heartbeat callbacks check it
};

}  // namespace p2p::gossipsub
