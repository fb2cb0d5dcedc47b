/*
 * Turns a raw byte stream into a running multiplexed session: it negotiates Noise, does the
 * handshake, negotiates Yamux over the secured stream, then creates and starts the session. Both
 * entry points share one coroutine, in which the dialer proposes and the listener accepts.
 * Ownership of the stream moves up layer by layer, while the deadline timer keeps only a weak
 * reference to the bottom. One absolute deadline covers the whole sequence, and each step gets the
 * time that is left.
 */
#include "p2p/upgrade/upgrade.hpp"

#include "p2p/transport/multistream.hpp"
#include "p2p/transport/noise/noise.hpp"
#include "p2p/transport/noise/protocol.hpp"
#include "p2p/transport/yamux/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::upgrade {

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::result;

// Owns the bottom transport jointly with the deadline's weak reference, so
// the deadline can reset it for as long as any layer above still holds it,
// and never touches it afterwards.
class SharedTransport final : public ByteStream {
 public:
  explicit SharedTransport(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Hands back the inner awaitable without awaiting it, so the wrapper adds no coroutine frame
    // of its own.
    return inner_->read_some(buf);
  }
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  asio::awaitable<error_code> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  asio::awaitable<void> wait_readable() override { return inner_->wait_readable(); }

 private:
  std::shared_ptr<ByteStream> inner_;
};

// Resets the transport if the set-up is still running at the deadline.
class SetupDeadline {
 public:
  SetupDeadline(const std::shared_ptr<ByteStream>& transport, Clock::time_point deadline)
      : state_(std::make_shared<State>(transport)) {
    state_->timer.expires_at(deadline);
    // The handler holds its own reference to the state, which may therefore outlive the guard.
    state_->timer.async_wait([st = state_](error_code ec) {
      // Cancelling a timer cannot recall a completion already queued without an error, so done is
      // tested too; otherwise a finished set-up could still have its connection reset.
      if (ec || st->done) return;
      // Set before the reset, so the step that fails because of it is reported as a timeout.
      st->expired = true;
      if (auto s = st->stream.lock()) s->reset();
    });
  }
  ~SetupDeadline() {
    state_->done = true;
    state_->timer.cancel();
  }
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(const std::shared_ptr<ByteStream>& s) : timer(s->get_executor()), stream(s) {}
    asio::steady_timer timer;
    std::weak_ptr<ByteStream> stream;
    bool done = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

// Never returns zero or less. With a deadline 10 s after the start, a step begun at 4 s gets 6 s,
// and one begun at 12 s gets a single tick.
Duration remaining(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  return left > Duration::zero() ? left : Duration(1);
}

// Replaces a step's error with timed_out once the deadline has fired, since the reset would
// otherwise surface as a connection error.
template <class T>
result<T> fail(const SetupDeadline& deadline, error_code ec) {
  if (deadline.expired()) return make_error_code(asio::error::timed_out);
  return ec;
}

enum class Side { dialer, listener };

asio::awaitable<result<Upgraded>> run(std::unique_ptr<ByteStream> transport, const Keypair& identity,
                                      std::optional<PeerId> expected, Clock::time_point deadline, Side side,
                                      yamux::Config config) {
  std::shared_ptr<ByteStream> shared(std::move(transport));
  // Must be built before shared is moved from on the next line, because it takes its weak
  // reference from it.
  SetupDeadline guard(shared, deadline);
  auto bottom = std::make_unique<SharedTransport>(std::move(shared));

  // Security. (Each co_await stands alone: GCC 12 mishandles the
  // temporaries of a co_await inside a conditional expression.)
  const auto noise_id = std::string(noise::kProtocolId);
  std::vector<std::string> proposal(1, noise_id);
  // Placeholder error, overwritten by whichever branch runs.
  result<std::string> security = make_error_code(multistream::Error::unexpected);
  if (side == Side::dialer)
    security = co_await multistream::select(*bottom, std::move(proposal), remaining(deadline));
  else
    security = co_await multistream::accept(
        *bottom, [&](std::string_view p) { return p == noise_id; }, {}, remaining(deadline));
  if (!security) co_return fail<Upgraded>(guard, security.error());

  result<noise::Secured> secured = make_error_code(multistream::Error::unexpected);
  if (side == Side::dialer)
    secured = co_await noise::secure_outbound(std::move(bottom), identity, expected, noise::Config{remaining(deadline)});
  else
    secured = co_await noise::secure_inbound(std::move(bottom), identity, noise::Config{remaining(deadline)});
  if (!secured) co_return fail<Upgraded>(guard, secured.error());
  std::unique_ptr<ByteStream> stream = std::move(secured->stream);

  // Multiplexing.
  const auto yamux_id = std::string(yamux::kProtocolId);
  // The dialer moved from this vector above; assign() gives it known contents again.
  proposal.assign(1, yamux_id);
  result<std::string> muxer = make_error_code(multistream::Error::unexpected);
  if (side == Side::dialer)
    muxer = co_await multistream::select(*stream, std::move(proposal), remaining(deadline));
  else
    muxer = co_await multistream::accept(
        *stream, [&](std::string_view p) { return p == yamux_id; }, {}, remaining(deadline));
  if (!muxer) co_return fail<Upgraded>(guard, muxer.error());
  // The timer can fire after the last step has succeeded but before this coroutine resumes; the
  // transport is then already reset. No co_await follows this test.
  if (guard.expired()) co_return make_error_code(asio::error::timed_out);

  auto session = yamux::Session::create(std::move(stream),
                                        side == Side::dialer ? yamux::Role::client : yamux::Role::server, config);
  session->start();
  co_return Upgraded{std::move(session), std::move(secured->remote)};
}

}  // namespace

asio::awaitable<result<Upgraded>> outbound(std::unique_ptr<ByteStream> transport, const Keypair& identity,
                                           std::optional<PeerId> expected, Duration timeout, yamux::Config config) {
  // Not a coroutine: the clock starts at the call, not at the first await. The identity is held by
  // reference and must outlive the awaitable.
  return run(std::move(transport), identity, std::move(expected), Clock::now() + timeout, Side::dialer, config);
}

asio::awaitable<result<Upgraded>> inbound(std::unique_ptr<ByteStream> transport, const Keypair& identity,
                                          Duration timeout, yamux::Config config) {
  // No peer is expected here; the listener learns who connected from the handshake's result.
  return run(std::move(transport), identity, std::nullopt, Clock::now() + timeout, Side::listener, config);
}

}  // namespace p2p::upgrade
