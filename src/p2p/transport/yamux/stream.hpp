#pragma once
// One Yamux stream, as a ByteStream. The handle (Stream) belongs to the
// protocol that uses it; the state (StreamState) is shared with the
// session, which delivers received data into it and takes outgoing data
// from it. Both run on the session's executor; every call on a Stream must
// be made from it.
//
// Reading: read_some returns buffered data, then asio::error::eof once the
// peer sent FIN. A reset by the peer fails reads and writes with
// asio::error::connection_reset; a local reset() or a cancelled operation
// with operation_aborted. When the session ends, data already received can
// still be read; what follows is eof if the peer had finished, otherwise
// Error::session_closed (the data may be incomplete).
//
// Writing: write() returns once the session's writer has taken all of the
// data (so the caller's buffer is free again); it waits while the peer's
// window is exhausted. close_write() sends FIN after the written data.
// read_some and write are safe to cancel (per-operation cancellation); a
// cancelled write may have sent part of its data.
//
// Dropping a handle: if both sides finished, nothing is sent. If only the
// peer finished, a FIN is sent (we have nothing more to say). If we did
// not finish, the stream is reset (RST), so the peer never takes a
// truncated message for a whole one. If only we finished, the stream is
// forgotten silently, like rust-yamux: an RST could make the peer drop our
// data that is still unread on its side.
#include "p2p/transport/byte_stream.hpp"
#include "p2p/transport/yamux/byte_queue.hpp"
#include "p2p/transport/yamux/config.hpp"
#include "p2p/transport/yamux/flow_control.hpp"
#include "p2p/transport/notify.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace p2p::yamux {

class Session;

namespace detail {

struct StreamState {
  StreamState(std::uint32_t id, bool outbound, asio::any_io_executor ex)
      : id(id), outbound(outbound), read_wake(ex), write_wake(ex) {
    window.last_grant = ReceiveWindow::Clock::now();
  }

  const std::uint32_t id;
  const bool outbound;  // we opened it

  // Receiving.
  ByteQueue buffer;                            // received, not yet read
  ReceiveWindow window;                        // its credit counts grants not yet sent
  std::uint32_t pending_grant = 0;             // window update to send
  bool remote_fin = false;
  std::span<std::uint8_t> read_target;         // a waiting reader's buffer: data goes straight in
  std::size_t read_filled = 0;

  // Sending.
  std::uint64_t send_window = kInitialWindow;
  std::span<const std::uint8_t> write_data;    // the current write's data (caller-owned)
  std::size_t write_offset = 0;
  bool writing = false;
  bool fin_requested = false;
  bool fin_sent = false;
  bool syn_pending = false;   // outbound: SYN goes on our first frame
  bool ack_pending = false;   // inbound: ACK goes on our first frame
  bool acked = false;         // outbound: the peer acknowledged (counted in the ACK backlog until then)
  bool rst_pending = false;

  // Life.
  bool reset = false;               // by either side; no more frames but a pending RST
  boost::system::error_code reset_error;
  bool session_dead = false;        // the session ended under the stream
  bool in_send_queue = false;
  bool in_map = false;
  bool handle_alive = false;

  Notify read_wake;
  Notify write_wake;

  bool wants_to_send() const {
    if (reset) return rst_pending;
    return (writing && send_window > 0) || pending_grant > 0 || syn_pending || ack_pending ||
           (fin_requested && !fin_sent && !writing);
  }
};

}  // namespace detail

class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<Session> session, std::shared_ptr<detail::StreamState> state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t id() const { return state_->id; }
  bool outbound() const { return state_->outbound; }

  asio::any_io_executor get_executor() override;
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<error_code> close_write() override;
  void reset() override;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace p2p::yamux
