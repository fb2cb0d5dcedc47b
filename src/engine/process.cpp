#include "engine/process.hpp"

#include "engine/startup.hpp"
#include "runtime/line_writer.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <google/protobuf/stubs/logging.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace engine {

namespace {

// The process ends after its last line has had a bounded chance to reach
// the output: a paused terminal must not keep a failed node alive.
[[noreturn]] void end_with(runtime::LineWriter& output, int status) {
  (void)output.flush_for(runtime::kFatalOutputWait);
  std::_Exit(status);
}

[[noreturn]] void fault(runtime::LineWriter& output, const std::string& message) {
  output.err("fatal: " + message);
  end_with(output, 101);
}

void discard_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Peer connection work yields to the console when the processors are
// short: each of those threads runs at a lower priority than the rest of
// the process (on Linux a thread's nice value is its own).
constexpr int kPeerThreadNice = 10;

void lower_peer_threads(runtime::Runtime& peers) {
  for (std::size_t i = 0; i < peers.worker_count(); ++i) boost::asio::post(peers.next_worker(), lower_to_peer_priority);
}

}  // namespace

void lower_to_peer_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPeerThreadNice); }

void run_process(int argc, const console::Limits& limits) {
  // Libraries keep their diagnostics to themselves.
  google::protobuf::SetLogHandler(&discard_log);

  // The operator's output, first: everything after may print.
  auto output = std::make_shared<runtime::LineWriter>();

  std::unique_ptr<runtime::Runtime> rt;
  // The peer connections' worker threads, apart from the console's (only
  // its workers run; its engine context stays idle). A LAN full of nodes
  // starting together brings a burst of handshakes and Kademlia answers;
  // on shared threads every console request would queue behind that
  // burst, on threads of their own the scheduler serves both.
  std::unique_ptr<runtime::Runtime> peers;
  try {
    rt = std::make_unique<runtime::Runtime>();
    peers = std::make_unique<runtime::Runtime>();
    lower_peer_threads(*peers);
  } catch (const std::exception& e) {
    fault(*output, std::string("Failed building the Runtime: ") + e.what());
  }

  int status = 0;
  boost::asio::co_spawn(rt->engine(), engine_main(*rt, peers->worker_source(), argc, output, limits),
                        [&](std::exception_ptr ep, std::optional<std::string> error) {
                          if (ep) {
                            try {
                              std::rethrow_exception(ep);
                            } catch (const std::exception& e) {
                              fault(*output, e.what());
                            }
                          }
                          if (error) {
                            output->err("Error: " + *error);
                            status = 1;
                          }
                          rt->engine().stop();
                        });
  rt->run_engine();
  end_with(*output, status);
}

}  // namespace engine
