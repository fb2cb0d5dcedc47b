/*
 * Runs one-off exchanges on peers' connections and serves inbound streams by protocol name.
 * request() queues a message that poll() hands to the swarm; the handler of the chosen connection
 * opens a stream, runs the exchange and emits a Reply, which on_handler_event() turns into an
 * Outcome. in_flight_ and request_peer_ track the requests handed to a connection, so that either
 * the reply or the connection's closing reports a request, whichever comes first, and the other
 * finds nothing left to report.
 */
#include "p2p/swarm/stream_protocol.hpp"

#include "p2p/swarm/error.hpp"

namespace p2p::swarm {

namespace {
// A std::any could hold the error code itself, so say which side it is.
boost::system::result<std::any> failed(error_code ec) { return {boost::system::in_place_error, ec}; }
}  // namespace

using stream_protocol::Reply;
using stream_protocol::Request;

class StreamProtocol::ExchangeHandler final : public Handler {
 public:
  explicit ExchangeHandler(std::map<std::string, Server> servers) : servers_(std::move(servers)) {}

  // The handler is built before it has a context, hence the optional. The other methods
  // dereference ctx_, so start() must come first.
  void start(Context ctx) override { ctx_ = ctx; }

  void on_inbound_stream(Stream stream) override {
    auto it = servers_.find(stream.protocol());
    if (it == servers_.end()) return;  // dropped: reset
    ctx_->spawn(it->second(std::move(stream), ctx_->peer()));
  }

  void on_behaviour_message(stream_protocol::FromBehaviour message) override {
    ctx_->spawn(run(std::get<Request>(std::move(message))));
  }

 private:
  // `request` is taken by value, so it lives in the coroutine frame: the exchange's function
  // object and the stream it refers to both outlast the co_await on them.
  asio::awaitable<void> run(Request request) {
    const Context ctx = *ctx_;
    std::vector<std::string> wanted(1, request.protocol);
    auto stream = co_await ctx.open_stream(std::move(wanted));
    boost::system::result<std::any> result = failed(make_error_code(Error::connection_closing));
    if (!stream)
      result = failed(stream.error());
    else
      result = co_await request.exchange(*stream);
    // Named first: GCC 12 destroys a braced temporary in a co_await's
    // arguments twice.
    stream_protocol::ToBehaviour reply(Reply{request.id, std::move(result)});
    co_await ctx.emit(std::move(reply));
  }

  // A copy taken when make_handler() ran, so a later serve() does not reach connections that
  // already have their handler.
  std::map<std::string, Server> servers_;
  std::optional<Context> ctx_;
};

void StreamProtocol::serve(std::string protocol, Server server) { servers_[std::move(protocol)] = std::move(server); }

std::vector<std::string> StreamProtocol::protocols() const {
  std::vector<std::string> out;
  for (auto& [p, s] : servers_) out.push_back(p);
  return out;
}

std::unique_ptr<StreamProtocol::Handler> StreamProtocol::make_handler(const ConnectionInfo&) {
  return std::make_unique<ExchangeHandler>(servers_);
}

std::uint64_t StreamProtocol::request(const PeerId& peer, std::string protocol, Exchange exchange) {
  const std::uint64_t id = next_request_++;
  auto it = connected_.find(peer);
  if (it == connected_.end() || it->second.empty()) {
    out_.push_back(GenerateEvent{Outcome{id, peer, failed(make_error_code(Error::connection_closing))}});
  } else {
    // The smallest id in the set: with connections 7 and 9 the request goes to 7.
    const ConnectionId conn = *it->second.begin();
    in_flight_[conn].insert(id);
    request_peer_.emplace(id, peer);
    out_.push_back(notify_handler(peer, conn, Request{id, std::move(protocol), std::move(exchange)}));
  }
  wake();
  return id;
}

void StreamProtocol::on_connection_established(const ConnectionInfo& info, std::size_t) {
  connected_[info.peer].insert(info.id);
}

// No wake() is needed here: the swarm's pump drains the behaviours after each message it handles,
// and that picks up these outcomes.
void StreamProtocol::on_connection_closed(const ConnectionInfo& info, std::size_t) {
  if (auto it = connected_.find(info.peer); it != connected_.end()) {
    it->second.erase(info.id);
    if (it->second.empty()) connected_.erase(it);
  }
  if (auto it = in_flight_.find(info.id); it != in_flight_.end()) {
    for (auto id : it->second) {
      request_peer_.erase(id);
      out_.push_back(GenerateEvent{Outcome{id, info.peer, failed(make_error_code(Error::connection_closing))}});
    }
    in_flight_.erase(it);
  }
}

void StreamProtocol::on_handler_event(const PeerId& peer, ConnectionId id, stream_protocol::ToBehaviour event) {
  auto* reply = &std::get<Reply>(event);
  if (auto it = in_flight_.find(id); it != in_flight_.end()) {
    it->second.erase(reply->id);
    if (it->second.empty()) in_flight_.erase(it);
  }
  if (request_peer_.erase(reply->id) == 0) return;  // already failed
  out_.push_back(GenerateEvent{Outcome{reply->id, peer, std::move(reply->result)}});
}

std::optional<ToSwarm> StreamProtocol::poll() {
  if (out_.empty()) return std::nullopt;
  ToSwarm next = std::move(out_.front());
  out_.pop_front();
  return next;
}

}  // namespace p2p::swarm
