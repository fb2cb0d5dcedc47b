/*
 * Finds the route for a path, decodes what that route takes and runs its handler. An ordinary
 * request goes through match(), then dispatch(), which wraps answer() and counts the result. A
 * message channel goes through match() and open_channel(), then dispatch_message() for each
 * message. A RouteMatch points into this router's own table, so it must be used with the router
 * that made it and not outlive it.
 */
#include "console/router.hpp"

#include "console/request.hpp"


namespace console {

namespace {

// The fixed part before ':': "/files/:name" gives "/files/". A pattern without ':' comes back
// whole.
std::string_view segment_prefix(std::string_view pattern) { return pattern.substr(0, pattern.find(':')); }

bool path_matches(const Route& r, std::string_view path) {
  switch (r.kind) {
    case PathKind::Exact:
      return path == r.path;
    case PathKind::Subtree:
      // Equality is tested first, so a path that passes starts_with is longer than r.path and the
      // index is in range. "/static/a" matches "/static", but "/statics" does not.
      return path == r.path || (path.starts_with(r.path) && path[r.path.size()] == '/');
    case PathKind::OneSegment: {
      std::string_view prefix = segment_prefix(r.path);
      if (!path.starts_with(prefix)) return false;
      std::string_view seg = path.substr(prefix.size());
      // The path is tested before answer() decodes the segment, so an escaped "%2F" does not count
      // as a separator here.
      return !seg.empty() && seg.find('/') == std::string_view::npos;
    }
  }
  return false;
}

bool method_allowed(Methods m, std::string_view method) {
  return m == Methods::Get ? (method == "GET" || method == "HEAD") : method == "POST";
}

Response method_not_allowed(Methods m) {
  Response r = Response::empty(405);
  // Must list the same methods that method_allowed() accepts.
  r.headers.push_back({"allow", m == Methods::Get ? "GET,HEAD" : "POST"});
  return r;
}

}  // namespace

Target split_target(std::string_view target) {
  // Absolute form: drop "scheme://authority", keep what follows.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.substr(0, 1) != "/") {
    std::string_view after = target.substr(scheme + 3);
    std::size_t path_start = after.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view("/") : after.substr(path_start);
    if (!target.empty() && target.front() == '?') return Target{"/", std::string(target.substr(1))};
  }
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return Target{std::string(target), {}};
  return Target{std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

Router::Router(std::shared_ptr<engine::EngineState> state, std::vector<Route> routes,
               std::shared_ptr<Counters> counters)
    : state_(std::move(state)), routes_(std::move(routes)), counters_(std::move(counters)) {}

// Keeps the table's order, so a label's position equals the route index that dispatch() counts
// under.
std::vector<std::string> route_labels(const std::vector<Route>& routes) {
  std::vector<std::string> out;
  for (const Route& r : routes) out.emplace_back(r.path);
  return out;
}

// The first route whose path fits decides. If its method does not, the search still stops, which
// leads to 405 rather than 404.
RouteMatch Router::match(std::string_view method, std::string_view path) const {
  for (const Route& r : routes_)
    if (path_matches(r, path)) return RouteMatch{&r, method_allowed(r.methods, method)};
  return RouteMatch{};
}

asio::awaitable<Response> Router::dispatch(RouteMatch m, Request req) const {
  Response res = co_await answer(m, std::move(req));
  // The pointer difference is the route's index in the table; requests without a route are counted
  // one past the last index.
  if (counters_) counters_->answered(m.route ? static_cast<std::size_t>(m.route - routes_.data()) : routes_.size(), res.status);
  co_return res;
}

asio::awaitable<Response> Router::answer(RouteMatch m, Request req) const {
  if (!m.route) co_return Response::empty(404);
  const Route& r = *m.route;
  if (!m.method_allowed) co_return method_not_allowed(r.methods);
  if (r.on_message) {
    // Over HTTP/2, or a plain GET: this route speaks only WebSocket.
    co_return Response::text(426, std::string(kChannelOnlyText));
  }

  if (r.takes_query) {
    auto decoded = decode_query(req.query);
    if (!decoded) co_return query_refused(decoded.error());
    req.query_map = std::move(*decoded);
  }
  if (r.kind == PathKind::OneSegment) {
    // Cutting by the prefix length relies on req.path being the path that match() accepted.
    auto name = percent_decode_segment(std::string_view(req.path).substr(segment_prefix(r.path).size()));
    if (!name) co_return path_param_refused(name.error());
    req.path_name = std::move(*name);
  }

  try {
    // The handler must be awaited inside the try: its coroutine may throw after suspending, and
    // only an await here brings that exception to the catch.
    co_return co_await r.handler(std::move(req), state_);
  } catch (...) {
    // A handler's fault answers only its own request.
  }
  co_return Response::empty(500);
}

// Call only when is_channel() holds, as m.route is not checked for null. The decoded query is
// stored in upgrade itself, which is later passed to dispatch_message().
std::optional<Response> Router::open_channel(RouteMatch m, Request& upgrade) const {
  if (m.route->takes_query) {
    auto decoded = decode_query(upgrade.query);
    if (!decoded) return query_refused(decoded.error());
    upgrade.query_map = std::move(*decoded);
  }
  // An accepted channel is counted once, as 101; its messages are not counted here.
  if (counters_) counters_->answered(static_cast<std::size_t>(m.route - routes_.data()), 101);
  return std::nullopt;
}

// upgrade is held by reference across the await, so the caller must keep it alive until the answer
// arrives.
asio::awaitable<std::string> Router::dispatch_message(RouteMatch m, const Request& upgrade, std::string message) const {
  try {
    co_return co_await m.route->on_message(upgrade, std::move(message), state_);
  } catch (...) {
    // A handler's fault answers only its own message.
  }
  co_return std::string(R"({"status":500})");
}

}  // namespace console
