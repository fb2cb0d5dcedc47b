#pragma once
// Kademlia on one connection. Lives on the connection's strand.
//
// Inbound: each stream the peer opens carries requests one after another:
// a request is read (within Config::max_message_size and a read deadline),
// handed to the behaviour, and its response written back before the next
// request is read; ADD_PROVIDER has no response. While the node is not in
// server mode the behaviour answers nothing and the stream is reset. At
// most Config::max_inbound_streams are served at once; more are reset.
//
// Outbound: each request the behaviour sends for one of its queries gets a
// stream of its own; the request is written and the one response read
// within Config::request_timeout, and the outcome goes back to the
// behaviour. At most Config::max_outbound_streams are open at once; more
// fail at once.
#include "p2p/kad/codec.hpp"
#include "p2p/kad/config.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/pending_replies.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace p2p::kad::handler {

// ---- to the behaviour ----
struct Request {
  std::uint64_t id;
  Message message;
};
struct OutboundDone {
  std::uint64_t request;
  // The peer's answer (an empty Message for a request that has none), or
  // why there was none.
  boost::system::result<Message> response;
};
using ToBehaviour = std::variant<Request, OutboundDone>;
// ---- from the behaviour ----
struct Response {
  std::uint64_t id;
  std::optional<Message> message;  // none: reset the stream
  bool reply = true;               // false: nothing to write (ADD_PROVIDER), read on
};
struct Outbound {
  std::uint64_t request;
  Message message;
  bool expect_reply = true;  // false for ADD_PROVIDER
};
using FromBehaviour = std::variant<Response, Outbound>;

class Handler final : public swarm::TypedHandler<FromBehaviour, ToBehaviour> {
 public:
  explicit Handler(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

  void start(Context ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;
  void on_behaviour_message(FromBehaviour message) override;

 private:
  asio::awaitable<void> serve(std::shared_ptr<swarm::Stream> stream);
  asio::awaitable<void> send(Outbound request);

  std::shared_ptr<const Config> config_;  // shared: a handler may outlive its behaviour
  std::optional<Context> ctx_;
  // Requests handed to the behaviour, until its answer comes.
  std::optional<swarm::PendingReplies<Response>> responses_;
  std::size_t streams_ = 0;
  std::size_t outbound_ = 0;
};

}  // namespace p2p::kad::handler
