#pragma once
// AutoNAT v1 ("/libp2p/autonat/1.0.0", libp2p autonat document) as a swarm
// behaviour.
//
// As server it answers a connected peer's DIAL request by dialling it back
// on a new connection (server.hpp decides whether, and on which
// addresses), then reports the outcome and closes that connection. As
// client it asks connected peers with global addresses, from time to time,
// to dial us back, and keeps a reachability status with a confidence that
// a single contrary answer only lowers.
//
// Lives on the engine thread; the handlers do the stream I/O.
#include "p2p/autonat/config.hpp"
#include "p2p/autonat/handler.hpp"
#include "p2p/autonat/server.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace p2p::autonat {

namespace asio = boost::asio;

enum class Reachability { unknown, public_, private_ };

// The status changed (a BehaviourEvent).
struct StatusChanged {
  Reachability old_status;
  Reachability new_status;
  std::optional<Multiaddr> address;  // where we are reachable, when public
};

// A client's reachability and confidence: the same answer again raises the
// confidence up to its ceiling; a contrary one lowers it first and flips
// the status only from zero.
class Confidence {
 public:
  explicit Confidence(std::size_t max) : max_(max) {}
  // The new status after one answer (unknown answers change nothing).
  Reachability observe(Reachability answer);
  Reachability status() const { return status_; }
  std::size_t confidence() const { return confidence_; }
  bool at_ceiling() const { return confidence_ >= max_; }

 private:
  std::size_t max_;
  Reachability status_ = Reachability::unknown;
  std::size_t confidence_ = 0;
};

class Behaviour final : public swarm::TypedBehaviour<handler::FromBehaviour, handler::ToBehaviour> {
 public:
  Behaviour(asio::any_io_executor engine, PeerId local, Config config = {});
  ~Behaviour() override;

  Reachability status() const { return confidence_.status(); }

  // swarm::Behaviour
  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo& info) override;
  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t others) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, swarm::ConnectionId id, boost::system::error_code error) override;
  void on_new_listen_addr(const Multiaddr& address) override { listen_.push_back(address); }
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  // A dial-back under way: whom to answer when it ends.
  struct DialBack {
    PeerId client;
    swarm::ConnectionId asked_on;
    std::uint64_t request;
  };
  void serve(const PeerId& peer, swarm::ConnectionId id, const handler::Inbound& inbound);
  void finish_dial_back(swarm::ConnectionId dial, std::optional<Multiaddr> reached);
  void schedule_probe(Clock::duration after);
  void probe();
  void probe_done(const handler::ProbeDone& done);

  std::shared_ptr<const Config> config_;
  PeerId local_;
  RateLimiter limiter_;
  Confidence confidence_;
  std::unordered_map<PeerId, std::map<swarm::ConnectionId, swarm::Endpoint>> connections_;
  std::unordered_map<swarm::ConnectionId, DialBack> dial_backs_;
  std::vector<Multiaddr> listen_;
  std::unordered_map<PeerId, Clock::time_point> last_asked_;
  std::optional<std::uint64_t> probe_in_flight_;
  std::uint64_t next_probe_ = 1;
  std::deque<swarm::ToSwarm> out_;
  asio::steady_timer timer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // timer callbacks check it
};

}  // namespace p2p::autonat
