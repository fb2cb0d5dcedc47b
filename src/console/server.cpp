#include "console/server.hpp"

#include "console/http1.hpp"
#include "console/http2.hpp"
#include "runtime/memory_trim.hpp"
#include "util/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <cstring>
#include <exception>
#include <sstream>

namespace console {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// After an accept error caused by a shortage (descriptors, memory), wait
// this long before accepting again rather than spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

void report(runtime::LineWriter& output, const char* what, const tcp::endpoint& where, const error_code& ec) {
  std::ostringstream line;
  line << "❌ Console server stopped: " << what << ' ' << where << ": " << ec.message();
  output.err(line.str());
}

// Errors of the listener itself, after which accepting cannot go on. Every
// other accept error belongs to one incoming connection (aborted, reset,
// network trouble) or to a passing shortage.
bool listener_broken(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_aborted ||
         ec == asio::error::operation_not_supported;
}

bool shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

bool negotiated_h2(TlsStream& stream) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

// What every connection shares: the limits, the node-wide budgets and the
// connection table.
struct Shared {
  Limits limits;
  NodeBudgets budgets;
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<Counters> counters;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                       std::shared_ptr<const Router> router, std::shared_ptr<const Shared> shared) {
  runtime::ConnectionTally tally;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // answers go out whole; no need to hold them back
  TlsStream stream(std::move(socket), shared->counters);
  // A phase the client may stall ends with the socket closed under it.
  auto close_socket = [&stream] {
    error_code ignored;
    stream.socket().close(ignored);
  };

  // Declared after the stream: the table may close it only while this lives.
  ConnectionContext ctx = ConnectionContext::make(shared->limits, shared->budgets);
  ctx.counters = shared->counters;
  ctx.entry = shared->table->admit(stream.get_executor(), close_socket);
  if (!ctx.entry) co_return;  // every connection is busy: this one is turned away
  struct Leave {
    ConnectionTable::Entry& entry;
    ~Leave() { entry.leave(); }  // copies of ctx may live on in handlers; the connection does not
  } leave{*ctx.entry};
  ctx.entry->set(Phase::idle);

  {
    util::Deadline limit(stream.get_executor(), kHandshakeLimit, close_socket);
    // No TLS state until the client says something: a connection that
    // never speaks costs its socket and this coroutine only.
    auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, kUse);
    if (wec) co_return;
    ctx.entry->set(Phase::receiving);
    if (auto ec = co_await stream.handshake(tls->native_handle())) co_return;
  }

  if (negotiated_h2(stream))
    co_await serve_http2(stream, router, ctx);
  else
    co_await serve_http1(stream, router, ctx);

  // A client that does not take our goodbye is reset: a plain close would
  // leave the kernel holding what it did not read.
  util::Deadline limit(stream.get_executor(), shared->limits.close_timeout, [&stream] {
    error_code ignored;
    stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.socket().close(ignored);
  });
  co_await stream.shutdown();
}

}  // namespace

asio::awaitable<void> run_console(tcp::endpoint where, TlsConfig tls, std::shared_ptr<const Router> router,
                                  runtime::ExecutorSource connections, ConsoleServices services, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t cap = connection_cap(limits.max_connections, limits.reserved_descriptors, kMaxConnectionsCeiling);
  auto& output = *services.output;
  auto shared = std::make_shared<const Shared>(Shared{limits, std::move(services.budgets),
                                                      ConnectionTable::create(cap, services.counters),
                                                      std::move(services.counters)});
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    report(output, "cannot listen on", where, ec);
    co_return;
  }

  for (;;) {
    tcp::socket socket(connections());
    auto [aec] = co_await acceptor.async_accept(socket, kUse);
    if (aec) {
      if (listener_broken(aec)) {
        report(output, "cannot accept on", where, aec);
        co_return;
      }
      if (shortage(aec)) {
        asio::steady_timer pause(ex, kAcceptBackoff);
        co_await pause.async_wait(kUse);
      }
      continue;
    }
    auto conn_ex = socket.get_executor();
    // Whatever happens inside a connection stays there.
    asio::co_spawn(conn_ex, serve_connection(std::move(socket), tls.context, router, shared), [](std::exception_ptr) {});
  }
}

void start_console(runtime::ExecutorSource workers, std::shared_ptr<const Router> router, TlsConfig tls,
                   ConsoleServices services, const Limits& limits) {
  const tcp::endpoint where(asio::ip::address_v4::any(), kConsolePort);
  auto ex = workers();
  auto output = services.output;
  auto task = run_console(where, std::move(tls), std::move(router), std::move(workers), std::move(services), limits);
  asio::co_spawn(ex, std::move(task), [where, output](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::ostringstream line;
      line << "❌ Console server stopped: " << where << ": " << e.what();
      output->err(line.str());
    }
  });
}

}  // namespace console
