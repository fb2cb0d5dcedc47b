#pragma once
// Yamux stream multiplexing over one secured connection ("/yamux/1.0.0";
// HashiCorp's Yamux protocol document, with libp2p's notes).
//
// A Session owns the connection below it (the Noise channel) and carries
// any number of Streams over it. The dialer of the connection is the
// client and opens odd stream ids, the listener the server with even ids.
//
// Threading: a Session and all its Streams live on the executor of the
// connection it was given (a worker context, or a strand: the
// connection's task). Every public call, on the Session and on its
// Streams, must be made from that executor. No locks.
//
// Life: create(), then start() spawns three coroutines (reader, writer,
// keep-alive) that keep the Session alive until it ends. It ends when
// close() is called, when the peer closes the connection, on a protocol
// error by the peer (we send Go Away with code 1 first), on a connection
// error or when keep-alive pings go unanswered. Dropping the last
// shared_ptr does not stop a running session: call close(). Stream handles
// keep the Session object alive but not running.
//
// Memory: the read and write batches are borrowed from the thread's pool
// (buffer_pool.hpp) for one read or write each, and the reader waits for
// the connection to become readable before it borrows; an idle session
// holds neither.
//
// Bounds: receive buffering per stream is capped by its window (a peer
// that sends beyond it loses the connection); outgoing data is never
// queued (writers wait until the writer takes their bytes); session-level
// frames waiting for the writer are bounded (config.hpp).
#include "p2p/transport/buffer_pool.hpp"
#include "p2p/transport/byte_stream.hpp"
#include "p2p/transport/yamux/codec.hpp"
#include "p2p/transport/yamux/config.hpp"
#include "p2p/transport/yamux/error.hpp"
#include "p2p/transport/notify.hpp"
#include "p2p/transport/yamux/stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace p2p::yamux {

enum class Role {
  client,  // dialed the connection: odd stream ids
  server,  // accepted it: even stream ids
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(std::unique_ptr<ByteStream> io, Role role, Config config = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading, writing and keep-alive. Call once.
  void start();

  // Opens a stream. The SYN goes out with the stream's first frame, at
  // once (data written right away rides in the same frame). Waits while
  // too many of our streams are unacknowledged (safe to cancel). Fails
  // with Error::go_away, too_many_streams, session_closed.
  asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>>> open_stream();

  // The next stream the peer opened. Waits for one (safe to cancel); fails
  // with Error::session_closed once the session has ended, and after our
  // go_away() with Error::go_away once the streams that came before it
  // are taken.
  asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>>> accept_stream();

  // Graceful end: sends Go Away, refuses new streams both ways, lets the
  // open ones finish, then closes (after go_away_timeout at the latest).
  void go_away();
  // Immediate end: sends Go Away, fails every stream (Error::session_closed)
  // and closes the connection.
  void close();

  // True once the session has begun ending.
  bool closed() const;
  // True once Go Away was sent or received: no new streams either way
  // (open ones go on). A connection in this state should not be chosen
  // for new streams.
  bool going_away() const { return local_go_away_ || remote_go_away_ || closed(); }
  // Completes when the session has fully ended (connection closed or reset).
  // The cause: an empty code after close()/go_away(); asio::error::eof when
  // the peer closed the connection (Error::peer_protocol_error or
  // peer_internal_error if its Go Away said so); otherwise the error
  // (Error::*, or the connection's). Safe to cancel; any number of waiters.
  asio::awaitable<error_code> wait_closed();

  // Streams open in either direction, counting those not yet accepted.
  std::size_t active_streams() const { return streams_.size(); }
  // Round trip of the last answered keep-alive ping, if any.
  std::optional<std::chrono::steady_clock::duration> rtt() const { return rtt_; }
  Role role() const { return role_; }
  // Why the peer's frames were rejected, when the session ended on
  // Error::protocol_error; empty otherwise.
  std::string_view problem() const { return problem_; }
  asio::any_io_executor get_executor() const { return executor_; }

 private:
  friend class Stream;
  using StreamPtr = std::shared_ptr<detail::StreamState>;
  enum class Phase { created, running, closing, closed };

  Session(std::unique_ptr<ByteStream> io, Role role, Config config);

  // Coroutines.
  asio::awaitable<void> reader_loop();
  asio::awaitable<void> writer_loop();
  asio::awaitable<void> keep_alive_loop();
  asio::awaitable<void> close_timer();
  asio::awaitable<void> go_away_timer();

  // Inbound frames.
  void on_bytes(std::span<const std::uint8_t> bytes);
  void on_header(const Header& h);
  void on_stream_frame(const Header& h);
  void on_ping(const Header& h);
  void on_body(std::span<const std::uint8_t> bytes);
  void deliver(detail::StreamState& s, std::span<const std::uint8_t> bytes);
  void on_remote_fin(const StreamPtr& s);

  // Outbound frames.
  void schedule(const StreamPtr& s);
  bool push_control(const Header& h);
  void fill_batch();
  void emit_stream(detail::StreamState& s);
  void put_header(const Header& h);

  // Streams.
  StreamPtr new_stream(std::uint32_t id, bool outbound);
  void forget(const StreamPtr& s);
  void maybe_finished(const StreamPtr& s);
  void after_read(detail::StreamState& s);
  void handle_dropped(const StreamPtr& s);
  void stream_reset(const StreamPtr& s);

  // Ending.
  void terminate(error_code reason, std::optional<GoAwayCode> go_away_code, bool abort_io = false);
  void loop_ended(std::exception_ptr e, bool reader);
  void maybe_done();
  void protocol_violation(std::string_view what);
  void discard_body(std::uint32_t length);
  bool is_remote_id(std::uint32_t id) const;

  std::unique_ptr<ByteStream> io_;
  asio::any_io_executor executor_;
  Role role_;
  Config config_;
  Phase phase_ = Phase::created;
  error_code close_reason_;

  std::uint64_t next_id_;  // 64 bits so running past the last id is noticed
  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accept_queue_;
  std::size_t ack_backlog_ = 0;
  std::size_t window_growth_ = 0;  // bytes of window beyond kInitialWindow over all streams

  // Writer.
  std::deque<StreamPtr> send_queue_;   // streams with something to send, each at most once
  std::deque<Header> control_queue_;   // session-level frames and refusals
  std::size_t pending_pongs_ = 0;
  PooledBuffer batch_;         // frames of the next write, borrowed while there is any
  std::size_t batch_len_ = 0;

  // Reader: a header being assembled, then a Data body being delivered.
  std::array<std::uint8_t, kHeaderSize> header_buf_{};
  std::size_t header_fill_ = 0;
  std::uint32_t body_remaining_ = 0;
  StreamPtr body_stream_;      // null: the body is discarded
  bool body_fin_ = false;      // FIN to apply once the body is in

  // Go Away.
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  std::uint32_t remote_go_away_code_ = 0;
  std::string_view problem_;  // what the peer did wrong, for diagnostics

  // Keep-alive.
  std::optional<std::uint32_t> ping_outstanding_;
  std::chrono::steady_clock::time_point ping_sent_;
  std::uint32_t next_ping_ = 1;
  std::optional<std::chrono::steady_clock::duration> rtt_;

  bool reader_done_ = false;
  bool writer_done_ = false;
  Notify writer_wake_;
  Notify accept_wake_;
  Notify open_wake_;
  Notify closed_wake_;
  asio::steady_timer keep_alive_timer_;  // interval, then ping deadline; a pong cancels it
  asio::steady_timer go_away_timer_;
  asio::steady_timer close_timer_;
};

}  // namespace p2p::yamux
