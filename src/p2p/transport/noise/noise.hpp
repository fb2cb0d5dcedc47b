#pragma once
// Noise security for a libp2p connection ("/noise"), per the libp2p noise
// document: Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue, each
// side proving its identity key with a signature over its static key. The
// dialer is the Noise initiator.
//
//   auto secured = co_await noise::secure_outbound(std::move(tcp), identity, expected_peer);
//   if (secured) { use secured->stream (a NoiseStream); secured->remote is the peer }
//
// Both functions run on the stream's executor, bounded by
// Config::handshake_timeout (on expiry the stream is reset and the error is
// Error::timed_out). They take ownership of the stream; on failure it is
// dropped, which closes the connection. Cancelling them midway is safe in
// the same sense: the stream is dropped.
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/byte_stream.hpp"
#include "p2p/transport/noise/config.hpp"
#include "p2p/transport/noise/error.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <optional>

namespace p2p::noise {

struct Secured {
  std::unique_ptr<ByteStream> stream;  // the encrypted channel
  PeerId remote;                       // verified from the peer's identity key
};

// As the dialer. With `expected`, a peer whose verified id differs is
// refused (Error::peer_mismatch) before we send our own identity.
asio::awaitable<boost::system::result<Secured>> secure_outbound(std::unique_ptr<ByteStream> io, Keypair identity,
                                                                std::optional<PeerId> expected, Config config = {});

// As the listener.
asio::awaitable<boost::system::result<Secured>> secure_inbound(std::unique_ptr<ByteStream> io, Keypair identity,
                                                               Config config = {});

}  // namespace p2p::noise
