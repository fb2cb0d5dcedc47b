/*
 * Gathers the facts of one status snapshot. gather_status() first waits for the engine's answer,
 * because the list of connected peers in it decides which sockets count_traffic() looks up; when
 * no answer comes, nothing else is read. The process figures come from /proc and the resource
 * calls, and the vault listing goes through run_blocking since it reads a directory. A figure that
 * cannot be read is left empty or at its default and does not fail the snapshot.
 */
#include "console/status_facts.hpp"

#include "console/config.hpp"
#include "runtime/run_blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace console {

namespace {

namespace asio = boost::asio;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The engine's snapshot, or nullopt when it is not given within `limit`.
asio::awaitable<std::optional<engine::NodeStatus>> ask_engine(engine::StatusDesk& desk, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto asked = desk.ask(executor);
  // No reply channel was handed out, so there is nothing to wait for.
  if (!asked) co_return std::nullopt;
  const std::shared_ptr<engine::StatusReply> reply = std::move(*asked);
  asio::steady_timer timer(executor, limit);
  // Named before the co_await (GCC 12 and temporaries inside one).
  auto receive = reply->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever finishes first cancels the other; index 1 means that the timer came first.
  auto outcome = co_await (std::move(receive) || std::move(expire));
  if (outcome.index() == 1) {
    reply->close();  // the engine skips a request nobody waits for
    co_return std::nullopt;
  }
  auto [ec, status] = std::get<0>(std::move(outcome));
  if (ec) co_return std::nullopt;
  co_return std::move(status);
}

// Each peer's wire bytes from one kernel dump, and the life totals.
void count_traffic(const StatusSources& sources, StatusFacts& facts) {
  // The sockets of all peers are collected first, so that one lookup serves them all.
  std::vector<SocketKey> wanted;
  for (const auto& peer : facts.node.connected)
    for (const auto& socket : peer.sockets) wanted.emplace_back(socket.local, socket.remote);
  const auto counted = tcp_socket_bytes(wanted);

  std::vector<std::pair<std::uint64_t, std::optional<SocketBytes>>> open;
  for (const auto& peer : facts.node.connected) {
    std::optional<SocketBytes> bytes;
    for (const auto& socket : peer.sockets) {
      std::optional<SocketBytes> one;
      if (counted)
        if (auto it = counted->find({socket.local, socket.remote}); it != counted->end()) one = it->second;
      // A socket without a figure is still listed as open, with nullopt: update() then keeps its
      // last known bytes instead of taking it for closed.
      open.emplace_back(socket.connection, one);
      if (!one) continue;
      // Stays empty until one of the peer's sockets has a figure, which keeps "unknown" apart from
      // zero. Two sockets with 100 bytes and no figure give 100; two without figures give nullopt.
      if (!bytes) bytes.emplace();
      bytes->received += one->received;
      bytes->sent += one->sent;
    }
    // Pushed for each peer, known or not, because status_json() pairs peer_bytes with
    // node.connected by index.
    facts.peer_bytes.push_back(bytes);
  }
  facts.traffic = sources.traffic->update(open);
  facts.counted = counted.has_value();
}

// Reads sources.counters without a check, so it may be called only when that pointer is set; each
// budget may be null, and its figures then stay 0.
ConsoleFacts console_facts(const StatusSources& sources) {
  ConsoleFacts c;
  c.counted = sources.counters->read();
  if (sources.budgets.bodies) {
    c.body_bytes = sources.budgets.bodies->used();
    c.body_limit = sources.budgets.bodies->limit();
  }
  if (sources.budgets.answers) {
    c.answer_bytes = sources.budgets.answers->used();
    c.answer_limit = sources.budgets.answers->limit();
  }
  c.connection_cap = sources.connection_cap;
  return c;
}

}  // namespace

std::chrono::system_clock::time_point process_start_time() {
  const auto now = std::chrono::system_clock::now();
  // Field 22 of /proc/self/stat: clock ticks from boot to the start; the
  // boot's own time is /proc/stat's btime.
  unsigned long long ticks = 0, boot = 0;
  if (std::FILE* f = std::fopen("/proc/self/stat", "re")) {
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* after_name = read ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
    // The last ')' ends the name even if the name holds one itself. Two characters on is field 3;
    // the nineteen starred conversions skip fields 3 to 21 and do not count in the result, so
    // success is exactly 1.
    if (!after_name || std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &ticks) != 1)
      return now;
  }
  if (std::FILE* f = std::fopen("/proc/stat", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "btime %llu", &boot) == 1) break;
    std::fclose(f);
  }
  // Still 0 when /proc/stat could not be opened or had no btime line.
  if (boot == 0) return now;
  // With 100 ticks a second, 250 ticks are 2.5 seconds after boot.
  const double since_boot = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(boot) + since_boot)));
}

ProcessFacts process_facts() {
  ProcessFacts p;
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) {
      // statm counts in pages: 1000 pages of 4096 bytes are 4096000 bytes.
      const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      p.virtual_bytes = size * page;
      p.resident_bytes = resident * page;
    }
    std::fclose(f);
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++count;
    ::closedir(dir);
    // opendir's own descriptor shows up in the listing, so four entries mean three open files.
    p.open_files = count - 1;  // the directory being read
  }
  // Without a limit max_files stays empty, so no huge number is reported as if it were one.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) p.max_files = rl.rlim_cur;
  if (rusage ru{}; ::getrusage(RUSAGE_SELF, &ru) == 0) p.cpu_seconds = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
  return p;
}

asio::awaitable<std::optional<StatusFacts>> gather_status(const StatusSources& sources,
                                                          std::chrono::milliseconds limit) {
  StatusFacts facts;
  // Stamped before the engine is asked, so the time spent gathering counts towards the snapshot's
  // age in the cache.
  facts.taken = std::chrono::steady_clock::now();
  auto node = co_await ask_engine(*sources.state->status, limit);
  if (!node) co_return std::nullopt;
  facts.node = std::move(*node);
  facts.uptime = sources.state->status->uptime();
  facts.started = sources.started;
  count_traffic(sources, facts);
  facts.process = process_facts();
  if (sources.counters) facts.console = console_facts(sources);
  {
    // The inner block ends the slot's life before the vault is listed.
    auto slot = co_await sources.state->master_key->read();
    facts.unlocked = slot->has_value();
  }
  auto list = [] { return list_vault_dir(std::string(kVaultDir)); };
  for (const auto& entry : co_await runtime::run_blocking(std::move(list))) {
    ++facts.vault_files;
    facts.vault_bytes += entry.size;
  }
  co_return facts;
}

}  // namespace console
