#pragma once
// The Noise transport phase as a ByteStream: every write becomes one or more
// frames, handed to the lower stream a few at a time (u16 BE length || ChaCha20-Poly1305 ciphertext || tag, at most
// kMaxPlaintext bytes of plaintext each, empty AD, the nonce counting frames
// in each direction); reads decrypt one frame at a time and hand it out in
// whatever pieces the caller asks for. Frame boundaries mean nothing to the
// layer above: it sees a byte stream.
//
// Owns the lower stream. Same threading as every ByteStream: one reader and
// one writer at a time, on the lower stream's executor. A frame that fails
// to authenticate (or cannot be a frame) kills the channel: the lower stream
// is reset and every later read or write returns that error. Reads have no
// deadline of their own: an idle connection is normal here, and the layers
// above decide when a connection has been idle too long.
//
// Memory: the receive and send buffers are borrowed from the thread's pool
// (buffer_pool.hpp) only while bytes are in them; a read first waits for
// the socket to become readable, so an idle channel holds no buffer.
#include "p2p/transport/byte_stream.hpp"
#include "p2p/transport/noise/codec.hpp"

#include <memory>
#include <vector>

namespace p2p::noise {

class NoiseStream final : public ByteStream {
 public:
  // `reader` holds whatever arrived after the handshake's last message.
  NoiseStream(std::unique_ptr<ByteStream> lower, CipherState send, CipherState receive, FrameReader reader);

  asio::any_io_executor get_executor() override { return lower_->get_executor(); }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override;
  // Noise has no close message: this half-closes the lower stream.
  asio::awaitable<error_code> close_write() override;
  void reset() override;
  asio::awaitable<void> wait_readable() override;

 private:
  // Ends the channel: both directions fail with ec from now on.
  error_code kill(error_code ec);

  std::unique_ptr<ByteStream> lower_;
  CipherState send_;
  CipherState receive_;
  FrameReader reader_;
  std::span<std::uint8_t> plain_;  // decrypted, not yet handed out (inside reader_'s buffer)
  error_code dead_;
};

}  // namespace p2p::noise
