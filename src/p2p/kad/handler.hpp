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
#include "p2p/swarm/notify.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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

class Handler final : public swarm::ConnectionHandler {
 public:
  explicit Handler(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

  void start(swarm::HandlerContext ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;
  void on_behaviour_message(std::any message) override;

 private:
  asio::awaitable<void> serve(std::shared_ptr<swarm::Stream> stream);
  asio::awaitable<void> send(Outbound request);

  std::shared_ptr<const Config> config_;  // shared: a handler may outlive its behaviour
  std::optional<swarm::HandlerContext> ctx_;
  std::unique_ptr<swarm::Notify> answered_;
  // Requests handed to the behaviour; filled in when its answer comes.
  std::map<std::uint64_t, std::optional<Response>> responses_;
  std::uint64_t next_id_ = 1;
  std::size_t streams_ = 0;
  std::size_t outbound_ = 0;
};

}  // namespace p2p::kad::handler
