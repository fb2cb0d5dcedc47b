/*
 * Turns a plain byte stream into an encrypted one. Both entry points build a Handshake for their
 * role and pass it to secure(), which runs exchange() under a deadline and then wraps the stream
 * in a NoiseStream. The FrameReader used for the handshake moves into that channel.
 */
#include "p2p/transport/noise/noise.hpp"

#include "p2p/transport/noise/channel.hpp"
#include "p2p/transport/noise/handshake.hpp"
#include "p2p/transport/stream_deadline.hpp"

namespace p2p::noise {

namespace {

using boost::system::result;

// Drives the handshake over `io`: frames out what it writes, feeds it the
// frames that come in. Bytes that arrive behind the last handshake message
// stay in `reader` for the channel.
asio::awaitable<error_code> exchange(ByteStream& io, Handshake& hs, FrameReader& reader) {
  std::vector<std::uint8_t> frame;
  for (;;) {
    switch (hs.next()) {
      case Handshake::Next::done:
        co_return error_code{};
      case Handshake::Next::failed:
        co_return make_error_code(Error::out_of_order);
      case Handshake::Next::write: {
        auto msg = hs.write();
        if (!msg) co_return msg.error();
        // Leaves room for the length prefix, which put_length() fills, and the body is appended
        // behind it. The vector is reused between messages.
        frame.resize(kLengthSize);
        put_length(frame.data(), msg->size());
        frame.insert(frame.end(), msg->begin(), msg->end());
        if (auto ec = co_await io.write(frame)) co_return ec;
        break;
      }
      case Handshake::Next::read: {
        auto body = reader.next_frame();
        while (!body) {
          // Only an empty reader may give up its buffer; with part of a frame held, the loop goes
          // straight to reading more.
          if (reader.buffered() == 0) {
            // The peer's turn may take a while: wait without a buffer.
            reader.release_if_empty();
            co_await io.wait_readable();
          }
          auto [ec, n] = co_await io.read_some(reader.space());
          if (ec) co_return ec;
          reader.commit(n);
          body = reader.next_frame();
        }
        if (auto ec = hs.read(*body)) co_return ec;
        break;
      }
    }
  }
}

asio::awaitable<result<Secured>> secure(std::unique_ptr<ByteStream> io, result<Handshake> started,
                                        const Config& config) {
  // A Handshake that could not be created arrives here as an error, and `io` is dropped on return.
  if (!started) co_return started.error();
  Handshake& hs = *started;
  FrameReader reader(kHandshakeReadBufferSize);
  {
    // The inner scope ends the deadline before `io` is moved into the channel, so the handshake's
    // time limit does not reach into later traffic.
    StreamDeadline deadline(*io, config.handshake_timeout);
    auto ec = co_await exchange(*io, hs, reader);
    // Tested before `ec`, because expiry resets the stream and exchange() would then report a
    // stream error that hides the real cause.
    if (deadline.expired()) co_return make_error_code(Error::timed_out);
    if (ec) co_return ec;
  }
  auto ciphers = hs.into_ciphers();
  // exchange() ended in done and this is the first call, so only the split itself can have yielded
  // nothing.
  if (!ciphers) co_return make_error_code(Error::crypto_failure);
  PeerId remote = hs.remote().peer;
  auto channel = std::make_unique<NoiseStream>(std::move(io), std::move(ciphers->first), std::move(ciphers->second),
                                               std::move(reader));
  co_return Secured{std::move(channel), std::move(remote)};
}

}  // namespace

asio::awaitable<result<Secured>> secure_outbound(std::unique_ptr<ByteStream> io, Keypair identity,
                                                 std::optional<PeerId> expected, Config config) {
  co_return co_await secure(std::move(io), Handshake::initiator(identity, std::move(expected)), config);
}

asio::awaitable<result<Secured>> secure_inbound(std::unique_ptr<ByteStream> io, Keypair identity, Config config) {
  co_return co_await secure(std::move(io), Handshake::responder(identity), config);
}

}  // namespace p2p::noise
