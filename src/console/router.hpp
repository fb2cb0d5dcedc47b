#pragma once
// The console's route table, shared by both framings (HTTP/1.1 and HTTP/2).
//
// A framing reads a request head, asks match() what the path and method
// lead to (and so whether the route reads a body), reads or discards the
// body, then co_awaits dispatch(). The router decodes what a route takes
// (the query map, the `:name` segment) before the handler runs and answers
// the table's own refusals: 404 for an unknown path, 405 with Allow for a
// method the route does not serve, 400 for an undecodable query or segment.
//
// Thread safety: built once, then only read; one Router serves every
// connection on every worker thread.
#include "console/config.hpp"
#include "console/counters.hpp"
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

namespace asio = boost::asio;


// Every handler: the request, with its own reference to the shared state.
using Handler = std::function<asio::awaitable<Response>(Request, std::shared_ptr<engine::EngineState>)>;

// A message channel's handler (a WebSocket route): called once per message
// received, with the upgrade request (its query decoded) and the message;
// its answer goes back to the client as one text message before the next
// message is read.
using MessageHandler =
    std::function<asio::awaitable<std::string>(const Request&, std::string, std::shared_ptr<engine::EngineState>)>;

enum class PathKind {
  Exact,       // the path itself
  Subtree,     // the path and everything below it ("/static", "/static/...")
  OneSegment,  // the path (ending in '/') followed by exactly one non-empty segment
};

enum class Methods {
  Get,   // GET, and HEAD answered as GET without the body
  Post,  // POST only
};

struct Route {
  std::string_view path;
  PathKind kind;
  Methods methods;
  bool takes_query;  // decode the query into Request::query_map first
  bool reads_body;   // buffer the body (up to kBodyLimit) into Request::body
  Handler handler;
  // Set on a message channel: the route is a WebSocket endpoint, opened by
  // a GET upgrade over HTTP/1.1 (`handler` is unused; a request that is not
  // an upgrade is answered 426).
  MessageHandler on_message = {};
};

// What a request head leads to.
struct RouteMatch {
  const Route* route = nullptr;  // null when there is no route for the path (404)
  bool method_allowed = false;   // false with a route: 405

  bool reads_body() const { return route && method_allowed && route->reads_body; }
  bool is_channel() const { return route && method_allowed && route->on_message; }
};

// The request target split into the path and the query (without '?'). An
// absolute-form target ("https://host/p?q") yields its path part.
struct Target {
  std::string path;
  std::string query;
};
Target split_target(std::string_view target);

class Router {
 public:
  // The table (built by the composition root, in registration order; the
  // paths are distinct, so the order decides nothing) over the shared
  // state (one reference kept for the router's lifetime). Every answer
  // dispatch() gives is counted in `counters` (by route and status class)
  // when there are counters.
  Router(std::shared_ptr<engine::EngineState> state, std::vector<Route> routes,
         std::shared_ptr<Counters> counters = nullptr);

  RouteMatch match(std::string_view method, std::string_view path) const;

  // Answers a request whose body (if the route reads one) is in req.body.
  // Never throws: a handler that throws is answered 500 with an empty body.
  asio::awaitable<Response> dispatch(RouteMatch match, Request req) const;

  // Prepares the upgrade request of a message channel (is_channel()):
  // decodes its query as dispatch() would. The refusal to answer instead
  // of upgrading, if any.
  std::optional<Response> open_channel(RouteMatch match, Request& upgrade) const;
  // Hands one message to the channel's handler. Never throws: a handler
  // that throws answers {"status":500}.
  asio::awaitable<std::string> dispatch_message(RouteMatch match, const Request& upgrade, std::string message) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  asio::awaitable<Response> answer(RouteMatch match, Request req) const;

  std::shared_ptr<engine::EngineState> state_;
  std::vector<Route> routes_;
  std::shared_ptr<Counters> counters_;
};

// The routes' paths, as counters label them.
std::vector<std::string> route_labels(const std::vector<Route>& routes);

// True for HEAD requests: the framing sends the head of the answer only.
inline bool is_head(std::string_view method) { return method == "HEAD"; }

}  // namespace console
