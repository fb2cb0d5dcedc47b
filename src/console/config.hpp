#pragma once
// The console's settings: what the contract fixes (port, handshake limit,
// body limit) and what bounds a client, in time and in memory. One place,
// so the limits a hostile client meets are all read here (docs/reliability.md
// lists them with the figures measured against them).
//
// The time limits follow the values nginx ships (client_header_timeout,
// client_body_timeout, keepalive_timeout, send_timeout, lingering_time,
// lingering_timeout). Tests build the node with short ones (Limits is
// handed to start_console); the node itself has no setting for them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace console {

inline constexpr unsigned short kConsolePort = 3000;
// From the accepted TCP connection to the end of the TLS handshake.
inline constexpr std::chrono::seconds kHandshakeLimit{10};
// Buffered request bodies above this many bytes are refused (413).
inline constexpr std::size_t kBodyLimit = 2'097'152;
// The text of the 413 (too large) and 400 (broken off) body refusals.
inline constexpr std::string_view kBodyRefusal = "Failed to buffer the request body";
// Bound on one request head (request line or pseudo-headers plus header
// fields), so a query string of some length still fits.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Relative to the working directory: the console's pages and static files
// (read, never written), the application page's file, and the vault.
inline constexpr std::string_view kWebRoot = "../web";
inline constexpr std::string_view kAppPage = "../web/pages/app.html";
inline constexpr std::string_view kVaultDir = "downloads";
// The URL prefix of the static file service over kWebRoot.
inline constexpr std::string_view kStaticPrefix = "/static";
// The answer when memory for a request cannot be had within budget_wait,
// or an unlock gets no turn within kDeriveTurnWait.
inline constexpr std::string_view kBusyText = "Server busy";
// The answer to a request for a WebSocket route that is not an upgrade
// (426), and to an upgrade from a page of another origin (403).
inline constexpr std::string_view kChannelOnlyText = "WebSocket upgrade required";
inline constexpr std::string_view kForeignOriginText = "Origin not allowed";
// A static file's body is read in pieces of this many bytes.
inline constexpr std::size_t kStaticPiece = 65536;
// HTTP/2 receive windows: roomy enough that a body of kBodyLimit arrives
// without waiting for window updates (what a body holds is bounded by the
// body budgets, not by these).
inline constexpr std::int32_t kStreamWindow = 1 << 20;
inline constexpr std::int32_t kConnectionWindow = 8 << 20;
// How long an unlock may wait for a derivation thread before it is refused
// with 503: far longer than any honest queue (a burst of a few unlocks
// clears in well under a second), short enough that a flood of them does
// not keep its connections waiting for minutes.
inline constexpr std::chrono::seconds kDeriveTurnWait{30};
// How long a status request waits for the engine's snapshot before it is
// answered 503: the loop answers between two events, in well under a
// millisecond when it is healthy.
inline constexpr std::chrono::seconds kStatusWait{2};
// One status snapshot serves every /api/status and /metrics request made
// within this long of it (status_cache.hpp). The page asks every 2 s, so
// each of its answers is fresh; any number of pages and scrapers cost at
// most one snapshot a second (docs/reliability.md has the figures).
inline constexpr std::chrono::milliseconds kStatusFreshFor{1000};

struct Limits {
  using Duration = std::chrono::milliseconds;

  // A request head, from its first byte to its end (nginx client_header_timeout).
  Duration header_timeout = std::chrono::seconds(60);
  // The longest pause between two reads of a request body, HTTP/1.1 or any
  // HTTP/2 stream (nginx client_body_timeout).
  Duration body_timeout = std::chrono::seconds(60);
  // An idle connection: HTTP/1.1 between requests, HTTP/2 with no stream
  // open (then GOAWAY) (nginx keepalive_timeout).
  Duration keepalive_timeout = std::chrono::seconds(75);
  // The longest pause between two writes that move bytes of an answer,
  // waiting for the socket or for HTTP/2 flow control (nginx send_timeout).
  Duration send_timeout = std::chrono::seconds(60);
  // After refusing a body, the rest of it is read and dropped (so the client
  // sees the refusal rather than a reset) for at most this long in all
  // (nginx lingering_time), with pauses no longer than lingering_timeout,
  // and no more than lingering_bytes; then the connection closes.
  Duration lingering_time = std::chrono::seconds(30);
  Duration lingering_timeout = std::chrono::seconds(5);
  std::uint64_t lingering_bytes = 16 * 1024 * 1024;
  // A polite TLS close (close_notify) may wait for the client this long.
  Duration close_timeout = std::chrono::seconds(5);

  // Request bodies held in memory: by one connection (all its HTTP/2 streams
  // together) and by the whole console. A body's memory grows with the bytes
  // that arrived; past either budget the request is answered 503.
  std::size_t connection_body_budget = 8 * 1024 * 1024;
  std::size_t node_body_budget = 256 * 1024 * 1024;
  // Retrieval answers held for clients (a retrieval holds one chunk buffer
  // until its answer is sent): per connection and node-wide. An answer larger than a
  // budget is admitted alone, when nothing else holds that budget.
  std::size_t connection_answer_budget = 256 * 1024 * 1024;
  std::size_t node_answer_budget = 1024 * 1024 * 1024;
  // How long a request waits for answer memory before it is answered 503.
  Duration budget_wait = std::chrono::seconds(10);

  // Console connections at once. 0: derived from the open-file limit, half
  // of what remains after reserved_descriptors (a connection may also hold
  // a file open), at most kMaxConnectionsCeiling. When full, a new
  // connection displaces an idle one first.
  std::size_t max_connections = 0;
  std::size_t reserved_descriptors = 256;

  // Streams a client may have open at once on one HTTP/2 connection.
  std::uint32_t max_concurrent_streams = 100;
};

inline constexpr std::size_t kMaxConnectionsCeiling = 4096;

}  // namespace console
