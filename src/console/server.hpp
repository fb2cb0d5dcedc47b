#pragma once
// The console's HTTPS server: a listener on every IPv4 interface, port
// 3000, and one task per connection: the TLS handshake (bounded by
// kHandshakeLimit), then HTTP/2 when the client picked "h2" through ALPN,
// HTTP/1.1 otherwise, both feeding one Router.
//
// Everything runs on the worker contexts, each connection on one of them,
// which runs its handlers one at a time. A connection's failure closes only that connection; a listener
// that cannot be bound ends only the server task, with a report on
// standard error, and the rest of the node runs on without a console.
#include "console/config.hpp"
#include "console/connection_context.hpp"
#include "console/counters.hpp"
#include "console/router.hpp"
#include "console/tls.hpp"
#include "runtime/executor_source.hpp"
#include "runtime/line_writer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace console {


// What the composition root makes once for the console and hands down.
struct ConsoleServices {
  std::shared_ptr<runtime::LineWriter> output;  // where a failed listener is reported
  std::shared_ptr<Counters> counters;           // connections and bytes; null: not counted
  NodeBudgets budgets;                          // the node-wide memory budgets (made from the limits)
};

// Spawns the server task over the route table on a worker context from
// `workers`; each accepted connection runs on the next one. Returns at once,
// before the port is bound; nothing is handed back. A failure of the
// listener is reported on standard error.
// `limits` bound what clients may hold (config.hpp; tests pass short ones).
void start_console(runtime::ExecutorSource workers, std::shared_ptr<const Router> router, TlsConfig tls,
                   ConsoleServices services, const Limits& limits = {});

// The server task: binds `where`, then accepts for ever, each connection on
// the next executor from `connections` (one handler at a time each). Returns only when the
// listener fails (after reporting it on standard error).
asio::awaitable<void> run_console(asio::ip::tcp::endpoint where, TlsConfig tls, std::shared_ptr<const Router> router,
                                  runtime::ExecutorSource connections, ConsoleServices services, Limits limits = {});

}  // namespace console
