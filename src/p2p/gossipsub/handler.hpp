#pragma once
// Gossipsub on one connection. Lives on the connection's strand.
//
// At start it opens our RPC stream (newest protocol version first) and
// writes on it, in order, the frames the behaviour sends it, each batch of
// small frames in one write. Frames wait in a queue bounded by
// Config::connection_send_queue (further ones are dropped, as a slow peer
// must not hold the node's memory); a queued message that has waited past
// its expiry is dropped unsent. The streams the peer opens are read here:
// a frame over the transmit limit costs its stream, bytes that are no RPC
// (or repeated oversized frames) the connection; and every published message is validated (signature, author)
// on this thread before the behaviour sees it, so invalid ones are never
// relayed and the signature work spreads over the workers.
#include "p2p/gossipsub/caches.hpp"
#include "p2p/gossipsub/codec.hpp"
#include "p2p/gossipsub/config.hpp"
#include "p2p/gossipsub/message.hpp"
#include "p2p/gossipsub/protocol.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/transport/notify.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace p2p::gossipsub::handler {

// ---- from the behaviour ----
struct Outgoing {
  Frame frame;
  Clock::time_point expires = Clock::time_point::max();  // max: control, never dropped for age
};
struct Send {
  std::vector<Outgoing> frames;
};
using FromBehaviour = std::variant<Send>;

// ---- to the behaviour ----
// A stream with the peer speaks this version (ours or one of theirs).
struct Negotiated {
  Version version;
};
// The peer refused every gossipsub version on our stream.
struct Unsupported {};
// This many frames the behaviour sent have left the queue (written, or
// dropped for age or room), so the behaviour can account for the queue.
struct Drained {
  std::size_t frames;
};
// The peer broke the protocol (bytes that are no RPC, or oversized RPCs
// again and again); the behaviour closes the connection.
struct Violation {
  std::string what;
};
struct ReceivedMessage {
  MessageId id;
  pb::Message message;
  std::size_t size;  // encoded
};
struct Rpc {
  std::vector<pb::RPC::SubOpts> subscriptions;
  std::vector<ReceivedMessage> messages;  // valid ones only
  std::optional<pb::ControlMessage> control;
  std::size_t invalid = 0;                // messages dropped by validation
};
using ToBehaviour = std::variant<Rpc, Negotiated, Unsupported, Drained, Violation>;

class Handler final : public swarm::TypedHandler<FromBehaviour, ToBehaviour> {
 public:
  Handler(std::shared_ptr<const Config> config, PeerId local) : config_(std::move(config)), local_(std::move(local)) {}

  void start(Context ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;
  void on_behaviour_message(FromBehaviour message) override;

 private:
  asio::awaitable<void> outbound();
  asio::awaitable<void> inbound(std::shared_ptr<swarm::Stream> stream);
  // Writes queued frames until the stream fails; the error.
  asio::awaitable<error_code> send_loop(swarm::Stream& stream);
  Rpc check(pb::RPC rpc) const;

  std::shared_ptr<const Config> config_;  // shared: a handler may outlive its behaviour
  PeerId local_;
  std::optional<Context> ctx_;
  std::unique_ptr<Notify> queued_;
  std::deque<Outgoing> queue_;
  std::size_t dropped_ = 0;
  std::size_t oversized_ = 0;  // the peer's streams dropped for oversized RPCs  // frames refused for room, to report with the next Drained
  bool refused_ = false;
  std::weak_ptr<swarm::Stream> inbound_;
  std::vector<std::uint8_t> batch_;
};

}  // namespace p2p::gossipsub::handler
