/*
 * Carries one connection from set-up to teardown, all on its strand. Dialling or accepting ends in
 * serve(), which reports the connection to the swarm, waits for the Start command with the
 * handlers, and then runs the accept, command and idle loops beside the handlers' own tasks.
 * Whatever ends the connection goes through begin_close(), which wakes serve() to cancel the
 * tasks, wait for them, destroy the handlers and report Closed. HandlerContext is the handlers'
 * way in, and adds the index that tells their messages and votes apart.
 */
#include "p2p/swarm/connection.hpp"

#include "p2p/swarm/error.hpp"
#include "p2p/transport/multistream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace p2p::swarm {

namespace {

using boost::system::result;
using Clock = std::chrono::steady_clock;
// Makes an operation return its error code in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// ---- HandlerContext ----

asio::any_io_executor HandlerContext::executor() const { return connection_->strand_; }
const ConnectionInfo& HandlerContext::info() const { return connection_->info_; }
asio::awaitable<result<Stream>> HandlerContext::open_stream(std::vector<std::string> protocols) const {
  return connection_->open_stream(std::move(protocols));
}
// The index is the handler's place in handlers_, and travels with the message as the behaviour it
// belongs to.
asio::awaitable<bool> HandlerContext::emit_message(Message message) const {
  return connection_->emit(index_, std::move(message));
}
void HandlerContext::spawn(asio::awaitable<void> task) const { connection_->spawn(std::move(task)); }
void HandlerContext::set_keep_alive(bool keep) const { connection_->set_keep_alive(index_, keep); }
bool HandlerContext::closing() const { return connection_->closing_; }

// ---- Connection ----

std::shared_ptr<Connection> Connection::create(asio::any_io_executor strand,
                                               std::shared_ptr<const ConnectionShared> shared, ConnectionId id) {
  // The start methods and spawn() call shared_from_this(), so a shared_ptr must own the object
  // before any of them runs.
  return std::shared_ptr<Connection>(new Connection(std::move(strand), std::move(shared), id));
}

// The command channel gets room for at least one command even if the setting is 0. Its size is
// read through the member shared_, since the parameter has been moved from by then; shared_ must
// therefore stay declared before commands_.
Connection::Connection(asio::any_io_executor strand, std::shared_ptr<const ConnectionShared> shared, ConnectionId id)
    : strand_(strand),
      shared_(std::move(shared)),
      id_(id),
      commands_(std::make_shared<CommandChannel>(strand, std::max<std::size_t>(1, shared_->config.command_buffer))),
      tracker_(std::make_shared<StreamTracker>(strand)),
      closing_changed_(strand),
      task_finished_(strand) {}

Connection::~Connection() = default;

// The completion handler's copy of self keeps the connection alive until the coroutine, which uses
// this, has ended.
void Connection::start_outbound(std::vector<Multiaddr> addresses, std::optional<PeerId> expected) {
  asio::co_spawn(strand_, run_outbound(std::move(addresses), std::move(expected)),
                 [self = shared_from_this()](std::exception_ptr) {});
}

void Connection::start_inbound(tcp::Socket socket) {
  asio::co_spawn(strand_, run_inbound(std::move(socket)), [self = shared_from_this()](std::exception_ptr) {});
}

// Waits while the swarm's queue is full, which holds back this connection until the swarm catches
// up.
asio::awaitable<void> Connection::report(ConnectionMessage message) {
  auto [ec] = co_await shared_->to_swarm->async_send(error_code{}, std::move(message), kTuple);
  (void)ec;  // the swarm is gone: nobody is left to tell
}

asio::awaitable<void> Connection::run_outbound(std::vector<Multiaddr> addresses, std::optional<PeerId> expected) {
  // Starts as a failure, so an exception that skips the assignment still leaves an error to
  // report.
  result<Dialled> dialled = make_error_code(Error::handler_failed);
  try {
    dialled = co_await dial_any(std::move(addresses), std::move(expected));
  } catch (const std::exception&) {
    // (an OpenSSL failure deep in the handshake): the attempt failed
  }
  if (!dialled) {
    commands_->close();
    ConnectionMessage failed(msg::SetupFailed{id_, dialled.error()});
    co_await report(std::move(failed));
    co_return;
  }
  co_await serve(std::move(dialled->upgraded), std::move(dialled->endpoint));
}

asio::awaitable<void> Connection::run_inbound(tcp::Socket socket) {
  auto transport = std::make_unique<tcp::TcpStream>(std::move(socket));
  // Both addresses are read now because the transport is moved into the upgrade below.
  Endpoint endpoint{Role::listener, Multiaddr::from_tcp(transport->remote_endpoint()),
                    Multiaddr::from_tcp(transport->local_endpoint())};
  result<upgrade::Upgraded> upgraded = make_error_code(Error::handler_failed);
  try {
    upgraded = co_await upgrade::inbound(std::move(transport), shared_->identity,
                                         shared_->config.connection_setup_timeout);
  } catch (const std::exception&) {
  }
  if (!upgraded) {
    commands_->close();
    ConnectionMessage failed(msg::SetupFailed{id_, upgraded.error()});
    co_await report(std::move(failed));
    co_return;
  }
  co_await serve(std::move(*upgraded), std::move(endpoint));
}

// Dials one address. A single deadline spans the TCP connect and the upgrade, so a slow connect
// leaves less time for the handshakes: with a 20 s limit, a connect taking 3 s leaves 17 s.
asio::awaitable<result<Connection::Dialled>> Connection::dial_one(Multiaddr address, std::optional<PeerId> expected) {
  using namespace asio::experimental::awaitable_operators;
  auto endpoint = address.tcp_endpoint();
  if (!endpoint) co_return make_error_code(Error::unsupported_address);
  const auto deadline = Clock::now() + shared_->config.connection_setup_timeout;
  asio::steady_timer timer(strand_, deadline);
  // Index 1 means that the timer finished first. A refused connect still comes back as index 0,
  // carrying its error as a value.
  auto raced = co_await (tcp::connect(strand_, *endpoint) || timer.async_wait(kTuple));
  if (raced.index() == 1) co_return make_error_code(asio::error::timed_out);
  auto connected = std::move(std::get<0>(raced));
  if (!connected) co_return connected.error();
  Endpoint ep{Role::dialer, std::move(address), Multiaddr::from_tcp((*connected)->local_endpoint())};
  // Never zero or negative, even if the connect finished right at the deadline.
  auto left = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  auto upgraded = co_await upgrade::outbound(std::move(*connected), shared_->identity, std::move(expected), left);
  if (!upgraded) co_return upgraded.error();
  co_return Dialled{std::move(*upgraded), std::move(ep)};
}

// Races the addresses and returns the first connection that completes its upgrade. At most
// dial_concurrency attempts run at once, and each failure lets the next address start: with 10
// addresses and a limit of 8, the ninth waits for one of the first eight to fail.
asio::awaitable<result<Connection::Dialled>> Connection::dial_any(std::vector<Multiaddr> addresses,
                                                                  std::optional<PeerId> expected) {
  if (addresses.empty()) co_return make_error_code(Error::no_addresses);
  // Shared with the attempts, which may finish after we have returned.
  struct Race {
    explicit Race(asio::any_io_executor ex) : changed(ex) {}
    std::size_t next = 0;
    std::size_t running = 0;
    std::optional<Dialled> winner;
    std::vector<error_code> errors;
    std::list<Task> attempts;
    Notify changed;
  };
  auto race = std::make_shared<Race>(strand_);
  // One slot per address, so the error reported at the end belongs to the first address and not to
  // the first attempt that failed.
  race->errors.resize(addresses.size());
  const std::size_t concurrency = std::max<std::size_t>(1, shared_->config.dial_concurrency);

  for (;;) {
    while (!race->winner && race->running < concurrency && race->next < addresses.size()) {
      const std::size_t index = race->next++;
      ++race->running;
      // A list keeps its iterators valid as more attempts are added, so the completion handler can
      // hold on to this one.
      auto task = race->attempts.emplace(race->attempts.end());
      asio::co_spawn(strand_, dial_one(addresses[index], expected),
                     asio::bind_cancellation_slot(
                         task->signal.slot(),
                         [race, index, task, self = shared_from_this()](std::exception_ptr ep,
                                                                        result<Dialled> r) mutable {
                           // Marks the attempt finished so that the cancelling loop below skips
                           // it.
                           task->done = true;
                           --race->running;
                           if (ep) {
                             race->errors[index] = make_error_code(Error::handler_failed);
                           } else if (!r) {
                             race->errors[index] = r.error();
                           } else if (race->winner) {
                             r->upgraded.session->close();  // a slower success: not needed
                           } else {
                             race->winner = std::move(*r);
                           }
                           race->changed.notify();
                         }));
    }
    // Stop on a winner, or once nothing is running and no address is left to start.
    if (race->winner || (race->running == 0 && race->next == addresses.size())) break;
    co_await race->changed.wait();
  }
  // The losers are cancelled but not waited for; their handlers keep the race alive until they
  // finish.
  for (auto& a : race->attempts)
    if (!a.done) a.signal.emit(asio::cancellation_type::terminal);
  // Moving the value out leaves the optional engaged, so an attempt that succeeds later still sees
  // a winner and closes its own session.
  if (race->winner) co_return std::move(*race->winner);
  // Every address failed: report the first one's failure.
  co_return race->errors.front();
}

// Runs the established connection. The order matters: the swarm hears of it first and answers with
// Start or a refusal, and no handler exists before that answer. Closed is sent only by a
// connection that was started.
asio::awaitable<void> Connection::serve(upgrade::Upgraded upgraded, Endpoint endpoint) {
  session_ = std::move(upgraded.session);
  info_ = ConnectionInfo{std::move(upgraded.remote), id_, std::move(endpoint)};

  // Messages are built before the co_await that sends them: GCC 12
  // destroys a braced temporary in a co_await's arguments twice.
  ConnectionMessage established(msg::Established{id_, info_.peer, info_.endpoint});
  auto [sent] = co_await shared_->to_swarm->async_send(error_code{}, std::move(established), kTuple);
  if (sent) {  // the swarm is gone
    session_->close();
    commands_->close();
    co_return;
  }
  auto received = co_await commands_->async_receive(kTuple);
  auto& [ec, first] = received;
  auto* start = std::get_if<cmd::Start>(&first);
  if (ec || !start) {  // denied, or the swarm is gone; either way it expects nothing more
    session_->close();
    commands_->close();
    co_return;
  }
  handlers_ = std::move(start->handlers);
  // Sized before any handler is attached, because set_keep_alive() ignores an index beyond the end
  // and an early vote would be lost.
  keep_alive_.assign(handlers_.size(), false);
  try {
    for (std::size_t i = 0; i < handlers_.size(); ++i) handlers_[i]->attach(HandlerContext(this, i));
  } catch (...) {
    // The connection is now closing, so the three spawns below drop their loops and control falls
    // through to the common teardown, which also ends tasks spawned by handlers already attached.
    begin_close(make_error_code(Error::handler_failed));
  }
  spawn(accept_loop());
  spawn(command_loop());
  spawn(idle_watch());

  while (!closing_) co_await closing_changed_.wait();

  // Every task is cancelled and every stream fails with the session; the
  // handlers go only once no task can touch them any more.
  for (auto& t : tasks_)
    if (!t.done) t.signal.emit(asio::cancellation_type::terminal);
  session_->close();
  while (tasks_running_ > 0) co_await task_finished_.wait();
  handlers_.clear();
  commands_->close();
  // Sent last, when the handlers are gone and no task can emit another event.
  ConnectionMessage closed(msg::Closed{id_, close_cause_});
  co_await report(std::move(closed));
}

// The first cause wins. Errors that the teardown itself provokes in other tasks arrive here later
// and change nothing.
void Connection::begin_close(error_code cause) {
  if (closing_) return;
  closing_ = true;
  close_cause_ = cause;
  closing_changed_.notify();
}

// Idle means that no counted stream is active and no handler votes to stay; with no handlers, the
// streams alone decide.
bool Connection::idle() const {
  return tracker_->active() == 0 && std::none_of(keep_alive_.begin(), keep_alive_.end(), [](bool k) { return k; });
}

// Starts a task that teardown can cancel and wait for. Once closing has begun nothing new starts,
// so the number of running tasks can only fall.
void Connection::spawn(asio::awaitable<void> task) {
  if (closing_) return;  // dropped unstarted
  auto it = tasks_.emplace(tasks_.end());
  ++tasks_running_;
  asio::co_spawn(strand_, std::move(task),
                 asio::bind_cancellation_slot(it->signal.slot(), [self = shared_from_this(), it](std::exception_ptr ep) {
                   it->done = true;
                   // serve() waits for this count and not for an empty list, because the list
                   // entry outlives the task until the posted erase runs.
                   --self->tasks_running_;
                   // An exception escaping any task closes the whole connection, not just that
                   // task.
                   if (ep) self->begin_close(make_error_code(Error::handler_failed));
                   self->task_finished_.notify();
                   // The signal's slot is still in use until this handler returns.
                   asio::post(self->strand_, [self, it] { self->tasks_.erase(it); });
                 }));
}

void Connection::set_keep_alive(std::size_t behaviour, bool keep) {
  if (behaviour >= keep_alive_.size() || keep_alive_[behaviour] == keep) return;
  keep_alive_[behaviour] = keep;
  // Wakes idle_watch() to judge idleness again. Repeating the same vote returns above and so does
  // not restart its timer.
  tracker_->changed().notify();
}

// Takes inbound streams until the session yields no more, then waits for the session's end to
// learn the cause. Over the limit a stream is reset at once rather than queued, and the loop goes
// on accepting.
asio::awaitable<void> Connection::accept_loop() {
  for (;;) {
    auto stream = co_await session_->accept_stream();
    if (!stream) break;
    if (negotiating_inbound_ >= shared_->config.max_negotiating_inbound_streams) {
      (*stream)->reset();
      continue;
    }
    // Counted before the task is spawned, so a burst of streams cannot slip past the limit before
    // their negotiations run. The guard made here counts the stream as activity during negotiation
    // too.
    ++negotiating_inbound_;
    spawn(negotiate_inbound(std::move(*stream), ActivityGuard(tracker_)));
  }
  if (co_await cancelled()) co_return;
  // No more streams will come; the connection lasts as long as the session.
  auto cause = co_await session_->wait_closed();
  if (co_await cancelled()) co_return;
  // A session that ended without an error is reported as closed locally.
  begin_close(cause ? cause : make_error_code(Error::closed_locally));
}

asio::awaitable<void> Connection::negotiate_inbound(std::unique_ptr<ByteStream> stream, ActivityGuard guard) {
  // Kept in this coroutine because the lambda refers to it while the negotiation is suspended.
  auto table = shared_->protocols;
  auto agreed = co_await multistream::accept(
      *stream, [&table](std::string_view p) { return table->behaviour_of.contains(std::string(p)); }, {},
      shared_->config.stream_negotiation_timeout);
  // Comes before every return below, so refused and failed negotiations free their place as well.
  --negotiating_inbound_;
  // Closing may have begun during the negotiation, and then no handler should receive a new
  // stream.
  if (!agreed || closing_) {
    stream->reset();
    co_return;
  }
  const std::size_t behaviour = table->behaviour_of.at(*agreed);
  if (behaviour >= handlers_.size()) {
    stream->reset();
    co_return;
  }
  // The guard moves into the Stream, which goes on counting as activity unless the handler opts
  // out, as ping does with ignore_for_keep_alive().
  handlers_[behaviour]->on_inbound_stream(Stream(std::move(stream), std::move(*agreed), std::move(guard)));
}

// Handles the swarm's commands in the order they were queued. A Close ends the loop, so commands
// behind it are not carried out; a further Start matches neither branch and is ignored.
asio::awaitable<void> Connection::command_loop() {
  for (;;) {
    auto received = co_await commands_->async_receive(kTuple);
    auto& [ec, command] = received;
    if (ec) {
      // Closed from the swarm's side: it has shut down.
      if (!closing_) begin_close(make_error_code(Error::swarm_shut_down));
      co_return;
    }
    if (auto* n = std::get_if<cmd::Notify>(&command)) {
      if (n->behaviour < handlers_.size()) handlers_[n->behaviour]->deliver(std::move(n->message));
    } else if (auto* c = std::get_if<cmd::Close>(&command)) {
      begin_close(c->cause);
      co_return;
    }
  }
}

// Closes the connection after one unbroken idle period. Any change starts the wait afresh: with a
// 10 s limit, a stream open from second 4 to second 6 moves the close from second 10 to second 16.
asio::awaitable<void> Connection::idle_watch() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(strand_);
  for (;;) {
    if (closing_) co_return;
    if (!idle()) {
      // While something is active no timer runs; the task sleeps until the tracker reports a
      // change.
      co_await tracker_->changed().wait();
      if (co_await cancelled()) co_return;
      continue;
    }
    // Idle from now on: closing unless something changes within the time-out.
    timer.expires_after(shared_->config.idle_connection_timeout);
    auto woke = co_await (timer.async_wait(kTuple) || tracker_->changed().wait());
    if (co_await cancelled()) co_return;
    // The timer must have won without an error, and idle() is asked again in case activity began
    // as it fired.
    if (woke.index() == 0 && !std::get<0>(std::get<0>(woke)) && idle()) {
      begin_close(make_error_code(Error::idle_timeout));
      co_return;
    }
  }
}

// Opens a stream and agrees on one of the protocols. The guard is taken first, so the connection
// does not count as idle while this waits; each failing return releases it, and success hands it
// to the Stream.
asio::awaitable<result<Stream>> Connection::open_stream(std::vector<std::string> protocols) {
  if (closing_) co_return make_error_code(Error::connection_closing);
  ActivityGuard guard(tracker_);
  auto stream = co_await session_->open_stream();
  if (!stream) co_return stream.error();
  // Checked again because closing may have begun while the session was opening the stream.
  if (closing_) {
    (*stream)->reset();
    co_return make_error_code(Error::connection_closing);
  }
  auto agreed = co_await multistream::select(**stream, std::move(protocols), shared_->config.stream_negotiation_timeout);
  if (!agreed) {
    (*stream)->reset();
    co_return agreed.error();
  }
  co_return Stream(std::move(*stream), std::move(*agreed), std::move(guard));
}

// Returns false once the connection is closing or the swarm's queue is closed, which tells the
// handler to stop. When the queue is full the handler waits here, so a busy swarm slows its
// connections.
asio::awaitable<bool> Connection::emit(std::size_t behaviour, Message event) {
  if (closing_) co_return false;
  ConnectionMessage message(msg::HandlerEvent{id_, behaviour, std::move(event)});
  auto [ec] = co_await shared_->to_swarm->async_send(error_code{}, std::move(message), kTuple);
  co_return !ec;
}

}  // namespace p2p::swarm
