#pragma once
// AutoNAT on one connection. Lives on the connection's strand.
//
// Inbound: each stream the peer opens carries one DIAL request; it is read
// (within the message limit and the probe time-out), handed to the
// behaviour, and the behaviour's DIAL_RESPONSE written back before our
// side is closed. Bytes that are no message are answered E_BAD_REQUEST
// here. Outbound: a probe the behaviour asks for opens a stream, writes
// our DIAL request and reads the response, within the probe time-out.
#include "p2p/autonat/codec.hpp"
#include "p2p/autonat/config.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/pending_replies.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace p2p::autonat::handler {

// ---- to the behaviour ----
struct Inbound {
  std::uint64_t id;
  Message request;
};
struct ProbeDone {
  std::uint64_t probe;
  boost::system::result<Message> response;  // or why there was none
};
using ToBehaviour = std::variant<Inbound, ProbeDone>;
// ---- from the behaviour ----
struct Reply {
  std::uint64_t id;
  Message response;
};
struct Probe {
  std::uint64_t probe;
  Message request;
};
using FromBehaviour = std::variant<Reply, Probe>;

class Handler final : public swarm::TypedHandler<FromBehaviour, ToBehaviour> {
 public:
  explicit Handler(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

  void start(Context ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;
  void on_behaviour_message(FromBehaviour message) override;

 private:
  asio::awaitable<void> serve(std::shared_ptr<swarm::Stream> stream);
  asio::awaitable<void> probe(Probe p);

  std::shared_ptr<const Config> config_;  // shared: a handler may outlive its behaviour
  std::optional<Context> ctx_;
  // Requests handed to the behaviour, until its answer comes.
  std::optional<swarm::PendingReplies<Message>> replies_;
};

}  // namespace p2p::autonat::handler
