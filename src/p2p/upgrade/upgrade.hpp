#pragma once
// Turns a TCP connection into a secured, multiplexed libp2p connection:
//
//   TCP → multistream-select "/noise" → Noise XX (identity key)
//       → multistream-select "/yamux/1.0.0" inside Noise → Yamux session
//
// (libp2p connections document; the dialer is Noise initiator and Yamux
// client.) The whole set-up must finish within one time limit; when it
// passes, the socket is reset, so every layer's pending read fails at
// once. (The swarm counts its TCP connect into the same limit.)
//
// Threading: everything runs on the executor of the transport (the
// connection's strand); the returned session lives there too.
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/byte_stream.hpp"
#include "p2p/transport/yamux/session.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace p2p::upgrade {

// Limit of one connection's whole set-up.
inline constexpr std::chrono::seconds kSetupTimeout{10};

using Duration = std::chrono::steady_clock::duration;

struct Upgraded {
  std::shared_ptr<yamux::Session> session;  // started
  PeerId remote;                            // authenticated by Noise
};

// Upgrades a connected transport as the dialer. With `expected`, a remote
// with another identity fails the set-up (Noise's peer mismatch). A set-up
// beyond `timeout` fails with asio::error::timed_out. Safe to cancel
// midway (the transport is dropped).
asio::awaitable<boost::system::result<Upgraded>> outbound(std::unique_ptr<ByteStream> transport,
                                                          const Keypair& identity, std::optional<PeerId> expected,
                                                          Duration timeout = kSetupTimeout,
                                                          yamux::Config config = {});

// Upgrades an accepted transport as the listener.
asio::awaitable<boost::system::result<Upgraded>> inbound(std::unique_ptr<ByteStream> transport,
                                                         const Keypair& identity, Duration timeout = kSetupTimeout,
                                                         yamux::Config config = {});

}  // namespace p2p::upgrade
