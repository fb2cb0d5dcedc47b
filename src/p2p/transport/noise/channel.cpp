#include "p2p/transport/noise/channel.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace p2p::noise {

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> lower, CipherState send, CipherState receive,
                         FrameReader reader)
    : lower_(std::move(lower)),
      send_(std::move(send)),
      receive_(std::move(receive)),
      reader_(std::move(reader)) {
  reader_.set_capacity(kReadBufferSize);
}

asio::awaitable<void> NoiseStream::wait_readable() {
  if (!plain_.empty() || dead_ || reader_.has_frame()) co_return;
  reader_.release_if_empty();
  co_await lower_->wait_readable();
}

error_code NoiseStream::kill(error_code ec) {
  if (!dead_) {
    dead_ = ec;
    lower_->reset();
  }
  plain_ = {};
  return dead_;
}

asio::awaitable<std::pair<error_code, std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buf) {
  using Result = std::pair<error_code, std::size_t>;
  for (;;) {
    if (!plain_.empty()) {
      const std::size_t n = std::min(buf.size(), plain_.size());
      std::memcpy(buf.data(), plain_.data(), n);
      plain_ = plain_.subspan(n);
      co_return Result{{}, n};
    }
    if (dead_) co_return Result{dead_, 0};

    if (auto frame = reader_.next_frame()) {
      if (frame->size() < kTagSize) co_return Result{kill(make_error_code(Error::bad_frame)), 0};
      const std::size_t len = frame->size() - kTagSize;
      if (len > 0 && buf.size() >= len) {
        // The whole frame fits the caller's buffer: decrypt straight into it.
        if (!receive_.decrypt({}, *frame, buf.data())) {
          OPENSSL_cleanse(buf.data(), len);  // never leave unauthenticated bytes behind
          co_return Result{kill(make_error_code(Error::decrypt_failed)), 0};
        }
        co_return Result{{}, len};
      }
      // Otherwise in place, and served from there in pieces.
      if (!receive_.decrypt({}, *frame, frame->data()))
        co_return Result{kill(make_error_code(Error::decrypt_failed)), 0};
      plain_ = frame->first(len);  // an empty frame yields nothing: read on
      continue;
    }

    if (reader_.buffered() == 0) {
      // Nothing in hand: wait for the socket without holding a buffer.
      reader_.release_if_empty();
      co_await lower_->wait_readable();
      if (dead_) co_return Result{dead_, 0};
    }
    auto space = reader_.space();
    auto [ec, n] = co_await lower_->read_some(space);
    if (dead_) co_return Result{dead_, 0};  // reset while we waited
    if (ec) {
      // The peer may end the stream only between frames.
      if (ec == asio::error::eof && reader_.buffered() > 0) co_return Result{kill(make_error_code(Error::truncated)), 0};
      co_return Result{ec, 0};
    }
    reader_.commit(n);
  }
}

asio::awaitable<error_code> NoiseStream::write(std::span<const std::uint8_t> data) {
  PooledBuffer out;  // borrowed for this write only
  while (!data.empty()) {
    if (dead_) co_return dead_;
    // Encrypt up to kFramesPerWrite frames, then hand them down at once.
    const std::size_t frames = std::min((data.size() + kMaxPlaintext - 1) / kMaxPlaintext, kFramesPerWrite);
    const std::size_t need = std::min(data.size(), frames * kMaxPlaintext) + frames * (kLengthSize + kTagSize);
    if (!out) out = PooledBuffer(std::max(need, kWriteBufferSize));
    std::size_t at = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t n = std::min(data.size(), kMaxPlaintext);
      put_length(out.data() + at, n + kTagSize);
      if (!send_.encrypt({}, data.first(n), out.data() + at + kLengthSize))
        co_return kill(make_error_code(send_.has_key() ? Error::nonce_exhausted : Error::crypto_failure));
      at += kLengthSize + n + kTagSize;
      data = data.subspan(n);
    }
    // A frame cut short would desynchronise the peer's decoder: a failed
    // write ends the channel.
    if (auto ec = co_await lower_->write(out.span().first(at))) co_return kill(ec);
  }
  co_return dead_;
}

asio::awaitable<error_code> NoiseStream::close_write() {
  if (dead_) co_return dead_;
  co_return co_await lower_->close_write();
}

void NoiseStream::reset() { kill(asio::error::operation_aborted); }

}  // namespace p2p::noise
