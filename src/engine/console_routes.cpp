/*
 * Builds the table that ties each console path to its match kind, method, query and body flags,
 * and handler. Most entries name a free function; the status and metrics entries are lambdas that
 * share one StatusCache, so both endpoints draw on the same object.
 */
#include "engine/console_routes.hpp"

#include "console/metrics.hpp"
#include "console/pages.hpp"
#include "console/progress.hpp"
#include "console/status_route.hpp"
#include "console/unlock.hpp"
#include "console/vault_routes.hpp"
#include "transfers/chat.hpp"
#include "transfers/retrieval.hpp"
#include "transfers/slices.hpp"

namespace engine {

// Field order matters, since entries are positional aggregates: the two booleans are takes_query,
// then reads_body, and the slice socket passes a null handler to reach the member after it.
std::vector<console::Route> console_routes(std::shared_ptr<console::StatusCache> status) {
  using enum console::PathKind;
  using enum console::Methods;
  // A handler receives only the request and the engine state, so the cache travels in the capture;
  // that shared_ptr copy keeps it alive as long as the route holds the lambda.
  auto node_status = [status](console::Request req, std::shared_ptr<EngineState>) {
    return console::node_status(status, std::move(req));
  };
  auto metrics = [status](console::Request req, std::shared_ptr<EngineState>) {
    return console::metrics(status, std::move(req));
  };
  // {path, kind, methods, takes_query, reads_body, handler}
  return {
      {"/", Exact, Get, false, false, console::index_route},
      {"/app", Exact, Get, false, false, console::app_route},
      {console::kStaticPrefix, Subtree, Get, false, false, console::static_route},
      {"/ping", Exact, Get, false, false, console::ping_route},
      // Unlock parses its JSON body itself (415/400/422).
      {"/api/unlock", Exact, Post, false, true, console::unlock},
      {"/api/status", Exact, Get, false, false, node_status},
      // Prometheus text, from the same snapshot as /api/status.
      {"/metrics", Exact, Get, false, false, metrics},
      {"/vault", Exact, Get, false, false, console::list_vault},
      {"/check_progress", Exact, Get, true, false, console::check_progress},
      {"/send", Exact, Get, true, false, transfers::send_chat},
      {"/send_slice", Exact, Post, true, true, transfers::send_slice},
      // WebSocket: one slice per binary message, each answered after its append.
      {"/send_slices", Exact, Get, true, false, nullptr, transfers::receive_slice},
      {"/delete", Exact, Get, true, false, console::delete_file},
      {"/get_file/:name", OneSegment, Get, false, false, transfers::get_file},
  };
}

}  // namespace engine
