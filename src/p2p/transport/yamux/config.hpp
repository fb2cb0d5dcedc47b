#pragma once
// Yamux settings. The defaults are what the common libp2p implementations
// (rust-yamux, go-yamux, @chainsafe/libp2p-yamux) use, so a peer never
// meets a limit it would not meet among its own kind.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace p2p::yamux {

// Every stream starts with this receive window in each direction; both
// peers assume it without negotiation, so it is not a setting.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

// A receive window grows (doubling) when the reader drains it within two
// round trips, up to this size: 16 MiB as go-yamux and js allow, which
// fills a 100 Mbit/s link at 1.3 s round trip on a single stream.
inline constexpr std::uint32_t kMaxStreamWindow = 16 * 1024 * 1024;

// Memory a connection may commit beyond the initial windows through that
// growth, over all its streams together.
inline constexpr std::size_t kMaxWindowGrowthPerSession = 64 * 1024 * 1024;

// Open streams per connection, both directions together: rust-libp2p's
// default. An inbound stream beyond it is refused with RST; open_stream
// fails. Worst-case receive buffering is this times the stream window.
inline constexpr std::size_t kMaxStreams = 512;

// Inbound streams that arrived but were not yet taken by accept_stream();
// more are refused with RST (go-yamux's accept backlog).
inline constexpr std::size_t kMaxAcceptBacklog = 256;

// Streams we opened that the peer has not acknowledged yet; open_stream
// waits beyond it. rust-yamux stops at the same figure.
inline constexpr std::size_t kMaxAckBacklog = 256;

// Largest Noise transport payload (65535 minus the 16-byte tag). The
// writer fills its batches in multiples of it so the layer below never
// emits a needlessly short frame.
inline constexpr std::size_t kNoisePlaintextMax = 65519;

// One write to the connection carries at most this many bytes of frames:
// four full Noise frames, which the channel sends in one system call.
inline constexpr std::size_t kWriteBatchBytes = 4 * kNoisePlaintextMax;

// Largest Data body we send: a header plus a full body fill one Noise
// frame. Every peer accepts it (rust allows 1 MiB bodies, go and js up to
// the window).
inline constexpr std::size_t kMaxFramePayload = kNoisePlaintextMax - 12;

// Bytes asked for per read from the connection.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

// Refusals (RST for streams beyond the limits) waiting to be written. A
// peer that keeps opening streams while not reading our answers fills it
// and loses the connection. (Our own ping and Go Away are one each; ping
// answers have their own bound below.)
inline constexpr std::size_t kMaxPendingControlFrames = 256;

// Ping answers waiting to be written; further pings are not answered
// (as go-yamux does), since a peer that pings this fast is not waiting
// for the answers.
inline constexpr std::size_t kMaxPendingPongs = 16;

// Keep-alive: a ping this often (go-yamux and js use 30 s); a peer that
// answers none within kPingTimeout is gone and the session ends. This is
// also what bounds the session's reads: a silent, dead connection ends here.
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr std::chrono::seconds kPingTimeout{15};

// After go_away(), streams still open after this long are reset and the
// session closes.
inline constexpr std::chrono::seconds kGoAwayTimeout{30};

// Closing: time for our last frames to be written and for the peer to
// close its side before the connection is reset.
inline constexpr std::chrono::seconds kCloseTimeout{5};

struct Config {
  std::uint32_t max_stream_window = kMaxStreamWindow;        // receive window growth cap per stream
  std::size_t max_window_growth = kMaxWindowGrowthPerSession;  // growth budget per session
  std::size_t max_streams = kMaxStreams;                     // open streams, both directions
  std::size_t max_accept_backlog = kMaxAcceptBacklog;        // inbound streams not yet accepted
  std::size_t max_ack_backlog = kMaxAckBacklog;              // our streams not yet acknowledged
  std::size_t max_frame_payload = kMaxFramePayload;          // largest Data body we send
  std::size_t write_batch_bytes = kWriteBatchBytes;          // bytes per write to the connection
  std::size_t read_buffer_bytes = kReadBufferBytes;          // bytes per read from the connection
  std::size_t max_pending_control_frames = kMaxPendingControlFrames;
  std::size_t max_pending_pongs = kMaxPendingPongs;
  std::chrono::milliseconds keep_alive_interval = kKeepAliveInterval;  // zero: no keep-alive pings
  std::chrono::milliseconds ping_timeout = kPingTimeout;
  std::chrono::milliseconds go_away_timeout = kGoAwayTimeout;
  std::chrono::milliseconds close_timeout = kCloseTimeout;
};

}  // namespace p2p::yamux
