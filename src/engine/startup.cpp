#include "engine/startup.hpp"

#include "console/server.hpp"
#include "console/status_route.hpp"
#include "console/tls.hpp"
#include "engine/console_routes.hpp"
#include "engine/identity.hpp"
#include "engine/loop.hpp"
#include "engine/node.hpp"
#include "engine/process.hpp"
#include "engine/role.hpp"
#include "engine/state/state.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>

namespace engine {

namespace asio = boost::asio;

std::string quote_path(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string current_dir(const char* step) {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) throw Fault(step, ec.message());
  return dir.string();
}

void install_tls_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw Fault("Failed to install the TLS crypto provider", buf);
  }
}

// The console's services, made once here and handed down: the counters
// (labelled by the route table's paths), the node-wide budgets, the status
// cache over all of them, and the route table and server over that.
void start_console(runtime::Runtime& rt, std::shared_ptr<EngineState> state, console::TlsConfig tls,
                   std::shared_ptr<runtime::LineWriter> output, console::Limits limits) {
  // The connection cap, settled once (the open-file limit is raised by now),
  // so the server and the metrics report the same one.
  limits.max_connections =
      console::connection_cap(limits.max_connections, limits.reserved_descriptors, console::kMaxConnectionsCeiling);
  auto counters = std::make_shared<console::Counters>(console::route_labels(console_routes(nullptr)));
  console::ConsoleServices services{output, counters, console::NodeBudgets::from(limits)};
  auto status = console::make_status_cache(
      console::StatusSources{state, counters, services.budgets, limits.max_connections});
  auto router = std::make_shared<const console::Router>(state, console_routes(std::move(status)), counters);
  console::start_console(rt.worker_source(), std::move(router), std::move(tls), std::move(services), limits);
}

}  // namespace

asio::awaitable<std::optional<std::string>> engine_main(runtime::Runtime& rt, runtime::ExecutorSource connections,
                                                        int argc, std::shared_ptr<runtime::LineWriter> output,
                                                        console::Limits limits) {
  output->out("Current directory: " + quote_path(current_dir("Failed to read the current directory")));
  install_tls_provider();
  output->out("--- TAVRIN SOVEREIGN ENGINE v3.4 ---");

  const InstanceRole role = role_from_argc(argc);
  auto identity = load_identity(role);
  if (!identity) throw Fault("Failed to read the machine identifier", identity.error().message());
  output->out("🆔 Local PeerID: " + identity->peer_id.to_base58());

  auto [state, engine_rx] = make_engine_state(rt.engine().get_executor(), output);

  auto node = build_node(*identity, rt.engine().get_executor(), std::move(connections));
  if (!node) co_return node.error();
  output->out("🚀 Swarm started with Identical ID: " + (*node)->local_peer_id().to_base58());

  if (auto joined = (*node)->subscribe(kChatTopic); !joined) co_return joined.error();
  // Answer DHT requests from any peer at once, whatever our reachability.
  (*node)->behaviour().kademlia->set_mode(p2p::kad::Mode::server);
  if (auto listening = (*node)->listen("/ip4/0.0.0.0/tcp/0"); !listening) co_return listening.error();

  if (role == InstanceRole::First) {  // the console
    boost::system::result<console::TlsConfig, console::TlsError> tls = console::TlsError{};
    try {
      tls = co_await console::make_console_tls();
    } catch (const console::TlsFault& f) {
      throw Fault(f.step, f.cause);
    }
    if (!tls) co_return tls.error().text;
    const std::string cwd = current_dir("Failed to read the current directory");
    const std::string app_page = cwd + "/" + std::string(console::kAppPage);
    output->out("📂 Current Execution Directory: " + quote_path(cwd));
    output->out("🔍 Looking for file at: " + quote_path(app_page));
    std::error_code ec;
    const bool app_page_found = std::filesystem::exists(app_page, ec) && !ec;
    output->out(std::string("❓ Does file exist? ") + (app_page_found ? "true" : "false"));
    // The banner goes out before the server task can bind, so it always
    // precedes a report that the port was taken.
    output->out("🛡️ Sovereign Tunnel Active: https://localhost:3000");
    start_console(rt, state, std::move(*tls), output, limits);
  }

  // The console is up: the engine's work from here on is the peers', and
  // it yields as theirs does, so on a LAN where many nodes start at once
  // their consoles do not wait for each other's discovery. Threads take the
  // nice value of the thread that starts them: the file-work pool is
  // started first, at the normal one.
  (void)rt.blocking();
  lower_to_peer_priority();

  output->out("🚀 Engine optimized. P2P loop starting...");

  co_await run_engine_loop(**node, engine_rx, *state->status, *output);  // never returns
  co_return std::nullopt;
}

}  // namespace engine
