// Our Yamux session against js-libp2p's (@chainsafe/libp2p-yamux, the
// version pinned in package.json), with nothing in between: node runs the
// js muxer on its stdin/stdout and we run ours on the other ends of those
// pipes. Both sides open streams, send more than a window, half-close, echo
// and ping; the js side reports its own findings on a stream of its own.
#include "p2p/transport/yamux/session.hpp"

#include "p2p/yamux_test_util.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that node inherits
// our environment.
extern char** environ;

namespace {

using namespace yamux_test;

// The js peer. argv[1]: "client" (it dialed, odd ids) or "server".
constexpr const char* kPeerScript = R"JS(
import { yamux } from '@chainsafe/libp2p-yamux'
import { defaultLogger } from '@libp2p/logger'
import { Uint8ArrayList } from 'uint8arraylist'
import { once } from 'node:events'
import { randomBytes } from 'node:crypto'

const role = process.argv[process.argv.length - 1]
const problems = []
const guard = setTimeout(() => { process.stderr.write('js peer: timed out\n'); process.exit(2) }, 50000)

async function readAll (stream) {
  const list = new Uint8ArrayList()
  for await (const chunk of stream.source) list.append(chunk)
  return list.subarray()
}

const muxer = yamux({ enableKeepAlive: true, keepAliveInterval: 100 })({ logger: defaultLogger() })
  .createStreamMuxer({
    direction: role === 'client' ? 'outbound' : 'inbound',
    onIncomingStream: (stream) => {
      // Echo what arrives, after its end.
      (async () => {
        const data = await readAll(stream)
        await stream.sink([data])
      })().catch((e) => problems.push('echo: ' + e.message))
    }
  })

const sinkDone = muxer.sink((async function * () { for await (const chunk of process.stdin) yield chunk })())
const sourceDone = (async () => {
  for await (const chunk of muxer.source) {
    const buf = chunk instanceof Uint8Array ? chunk : chunk.subarray()
    if (!process.stdout.write(buf)) await once(process.stdout, 'drain')
  }
  process.stdout.end()
})()

async function roundTrip (size) {
  const stream = await muxer.newStream()
  const data = randomBytes(size)
  const [, echoed] = await Promise.all([stream.sink([data]), readAll(stream)])
  if (Buffer.compare(Buffer.from(echoed), data) !== 0) problems.push(`echo of ${size} bytes differs (got ${echoed.length})`)
}

try {
  await Promise.all([roundTrip(700000), roundTrip(5), roundTrip(70000)])
  await muxer.ping()
} catch (e) {
  problems.push('js side: ' + e.message)
}
const report = await muxer.newStream()
await report.sink([new TextEncoder().encode('RESULT ' + (problems.length === 0 ? 'ok' : problems.join('; ')))])
await sinkDone
await sourceDone
clearTimeout(guard)
)JS";

// A ByteStream over a child's stdin (we write) and stdout (we read).
class ChildStream final : public p2p::ByteStream {
 public:
  // The two stream_descriptors take ownership of the pipe ends and close them when destroyed, so
  // nobody else may close these numbers.
  ChildStream(asio::any_io_executor ex, int to_child, int from_child) : to_(ex, to_child), from_(ex, from_child) {}
  asio::any_io_executor get_executor() override { return to_.get_executor(); }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // as_tuple turns a failure, end of file included, into a returned error_code; without it the
    // co_await would throw.
    auto [ec, n] = co_await from_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(to_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> close_write() override {
    error_code ec;
    // A pipe has no half-shutdown, but each direction is a pipe of its own: closing this one gives
    // the child end of file on stdin while from_ can still be read.
    to_.close(ec);
    co_return ec;
  }
  void reset() override {
    error_code ec;
    to_.close(ec);
    from_.close(ec);
  }

 private:
  asio::posix::stream_descriptor to_;
  asio::posix::stream_descriptor from_;
};

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

// Three steps up from tests/p2p/ and the file name: the first parent_path drops the name, the next
// two drop p2p and tests.
std::filesystem::path repo_root() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path(); }

Child spawn_js_peer(const std::string& role) {
  int in[2], out[2];
  // Close-on-exec keeps our own pipe ends out of the child. If node inherited in[1], its stdin
  // would never reach end of file. The copies that dup2 makes on 0 and 1 do not carry the flag and
  // survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Module resolution starts from the working directory: the repository's node_modules.
  posix_spawn_file_actions_addchdir_np(&fa, repo_root().c_str());
  std::string script = kPeerScript;
  // Node stops reading options at "--", so role reaches the script as the last element of
  // process.argv, which is where the script looks for it.
  std::vector<std::string> args = {"node", "--input-type=module", "-e", script, "--", role};
  std::vector<char*> argv;
  // posix_spawnp wants a null-terminated array of char*. These point into args, which must stay
  // unchanged and alive until the call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here whether or not the spawn worked. Holding out[1] open would
  // keep reads on out[0] from ever seeing end of file after node exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start node");
  c.to_child = in[1];
  c.from_child = out[0];
  return c;
}

// Exit status of the child, killing it (it is ours) if it does not end in time.
int reap(pid_t pid) {
  // Polls 200 times with 50 ms between, about 10 seconds in all. A child ended by a signal is
  // reported as 128 plus the signal number, so SIGTERM (15) gives 143.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  // Blocks until the killed child is collected, so no zombie is left. The -1 returned next cannot
  // be mistaken for an exit status.
  waitpid(pid, &status, 0);
  return -1;
}

asio::awaitable<void> serve_js_stream(std::unique_ptr<p2p::ByteStream> s, std::string& result) {
  error_code end;
  auto data = co_await read_all(*s, end);
  EXPECT_EQ(end, asio::error::eof);
  std::string text(data.begin(), data.end());
  // The report stream is told from an echo request by its first seven characters: "RESULT ok"
  // leaves "ok" in result, and nothing is sent back on that stream.
  if (text.rfind("RESULT ", 0) == 0) {
    result = text.substr(7);
    co_return;
  }
  EXPECT_FALSE(co_await s->write(data));
  EXPECT_FALSE(co_await s->close_write());
}

asio::awaitable<void> round_trip(std::shared_ptr<yamux::Session> session, std::size_t size, int& ok) {
  auto r = co_await session->open_stream();
  // ASSERT macros use a plain return, which a coroutine may not contain, so an EXPECT is followed
  // by an explicit co_return.
  EXPECT_TRUE(r.has_value());
  if (!r) co_return;
  auto& s = **r;
  auto data = pattern(size, static_cast<unsigned>(size));
  // Send and read concurrently: the echo of a large message starts before
  // all of it is sent only if both windows keep moving.
  bool sent = false;
  // The lambda borrows s, data and sent from this coroutine's frame, so it has to be finished
  // before round_trip returns.
  asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await s.write(data));
    EXPECT_FALSE(co_await s.close_write());
    sent = true;
  }, asio::detached);
  error_code end;
  auto echoed = co_await read_all(s, end);
  EXPECT_EQ(end, asio::error::eof);
  // The js peer echoes only after it has read our stream to its end, so a complete echo means our
  // half-close went out before it.
  EXPECT_TRUE(sent);
  EXPECT_EQ(echoed.size(), data.size());
  if (echoed == data) ++ok;
}

void run_against_js(yamux::Role our_role) {
  // The js peer gets the opposite role, since the role decides which side uses odd stream ids.
  Child child = spawn_js_peer(our_role == yamux::Role::client ? "server" : "client");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    // Pings must flow during the run, because the check on rtt() below depends on one being
    // answered.
    cfg.keep_alive_interval = 100ms;
    auto session = yamux::Session::create(std::make_unique<ChildStream>(ex, child.to_child, child.from_child),
                                          our_role, cfg);
    session->start();
    std::string js_result;
    // Accepts streams until accept_stream returns an error, which is how the detached loop ends
    // once the session closes. It holds its own copy of session to keep it alive until then.
    asio::co_spawn(ex, [&, session]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await session->accept_stream();
        if (!r) co_return;
        asio::co_spawn(ex, serve_js_stream(std::move(*r), js_result), asio::detached);
      }
    }, asio::detached);
    int ok = 0;
    // The first two are larger than the initial window of 262144 bytes, so they finish only if the
    // js side sends window updates. The last fits in one small frame.
    const std::size_t sizes[] = {1024 * 1024 + 17, 300000, 10};
    for (auto size : sizes) asio::co_spawn(ex, round_trip(session, size, ok), asio::detached);
    // Waits for both directions: ok counts our three echoes, and js_result is filled only after
    // the js side has finished its own round trips and ping. The 40 seconds stay below the
    // script's 50 second guard, so a stall is reported here first.
    EXPECT_TRUE(co_await eventually([&] { return ok == 3 && !js_result.empty(); }, 40000ms))
        << "our round trips ok: " << ok << ", js result: '" << js_result << "'";
    EXPECT_EQ(js_result, "ok");
    EXPECT_TRUE(co_await eventually([&] { return session->rtt().has_value(); }));  // js answers our pings
    EXPECT_FALSE(session->closed());
    // Closing is what lets the script go on past its final awaits and exit, so it must come before
    // reap.
    session->close();
    EXPECT_EQ(co_await session->wait_closed(), error_code{});
  });
  // An exit status of 0 means the script ran to its end; its timeout guard would have given 2.
  EXPECT_EQ(reap(child.pid), 0) << "the js peer failed (see its output above)";
}

TEST(YamuxJsInterop, OurClientWithJsServer) { run_against_js(yamux::Role::client); }

TEST(YamuxJsInterop, OurServerWithJsClient) { run_against_js(yamux::Role::server); }

}  // namespace
