#pragma once
// Gossipsub on one connection. Lives on the connection's strand.
//
// At start it opens our RPC stream (newest protocol version first) and
// writes on it, in order, the frames the behaviour sends it, each batch of
// small frames in one write. Frames wait in a queue bounded by
// Config::connection_send_queue (further ones are dropped, as a slow peer
// must not hold the node's memory); a queued message that has waited past
// its expiry is dropped unsent. The streams the peer opens are read here:
// an RPC over Config::max_receive_size is skipped (a conforming peer may
// send one now and then, and js never reopens a stream we close), a
// message that would not fit alone in an RPC of max_transmit_size (so one
// we could not forward) is refused, and bytes that are no RPC
// cost the connection. A message whose id the router has already accepted
// is dropped before anything else is done with it; every other one is
// validated (signature, author) on this thread before the behaviour sees
// it, so invalid ones are never relayed and the signature work spreads
// over the workers.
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
// This many frames (and bytes) the behaviour sent have left the queue
// (written, or dropped for age or room), so the behaviour can account for
// the queue.
struct Drained {
  std::size_t frames;
  std::size_t bytes;
};
// The peer broke the protocol (bytes that are no RPC); the behaviour
// closes the connection.
struct Violation {
  std::string what;
};
struct ReceivedMessage {
  MessageId id;
  PeerId author;
  std::string topic;
  std::vector<std::uint8_t> data;
  Frame frame;       // an RPC of this message alone, as it came, to forward
  std::size_t size;  // the encoded message
};
struct Rpc {
  std::vector<pb::RPC::SubOpts> subscriptions;
  std::vector<ReceivedMessage> messages;  // valid ones only
  std::optional<pb::ControlMessage> control;
  std::size_t invalid = 0;                // messages dropped by validation or size
  std::size_t duplicates = 0;             // copies of accepted messages, dropped unchecked
};
using ToBehaviour = std::variant<Rpc, Negotiated, Unsupported, Drained, Violation>;

class Handler final : public swarm::TypedHandler<FromBehaviour, ToBehaviour> {
 public:
  Handler(std::shared_ptr<const Config> config, PeerId local, std::shared_ptr<const ValidatedIds> validated)
      : config_(std::move(config)), local_(std::move(local)), validated_(std::move(validated)) {}

  void start(Context ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;
  void on_behaviour_message(FromBehaviour message) override;

 private:
  asio::awaitable<void> outbound();
  asio::awaitable<void> inbound(std::shared_ptr<swarm::Stream> stream);
  // Writes queued frames until the stream fails; the error.
  asio::awaitable<error_code> send_loop(swarm::Stream& stream);
  // The queue's changes, kept with its byte count.
  Outgoing take_front();
  void clear_queue();
  Rpc check(SplitRpc rpc);

  std::shared_ptr<const Config> config_;  // shared: a handler may outlive its behaviour
  PeerId local_;
  std::shared_ptr<const ValidatedIds> validated_;
  std::vector<std::uint8_t> signing_;  // the signing input of the message being checked
  std::optional<Context> ctx_;
  std::unique_ptr<Notify> queued_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  // Frames refused for room, and their bytes, to report with the next Drained.
  std::size_t dropped_ = 0;
  std::size_t dropped_bytes_ = 0;
  bool refused_ = false;
  std::weak_ptr<swarm::Stream> inbound_;
  std::vector<std::uint8_t> batch_;
};

}  // namespace p2p::gossipsub::handler
