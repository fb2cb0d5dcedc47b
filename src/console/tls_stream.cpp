#include "console/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace console {

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}

TlsStream::TlsStream(socket_type socket, std::shared_ptr<Counters> counters)
    : socket_(std::move(socket)), counters_(std::move(counters)) {}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

std::uint8_t* TlsStream::scratch_space() {
  thread_local std::uint8_t scratch[kRecordPlaintext];
  return scratch;
}

TlsStream::Want TlsStream::classify(int ret, error_code& ec) {
  const int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Want::read;
    case SSL_ERROR_WANT_WRITE:
      return Want::write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // errno is meaningful only when the queue is empty; 0 means the
      // connection ended (the context ignores a missing close_notify, so
      // this is rare).
      if (unsigned long e = ERR_get_error())
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      else if (errno != 0)
        ec = error_code(errno, asio::error::get_system_category());
      else
        ec = asio::error::eof;
      break;
    default:
      ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      if (!ec) ec = asio::error::no_protocol_option;  // nothing queued: still a failure
      break;
  }
  ERR_clear_error();
  return Want::nothing;
}

// One OpenSSL record call (SSL_read_ex or SSL_write_ex) on the stream:
// the bytes it moved, or 0 with what it waits for in `want`.
template <class Buffer, class Call>
std::size_t TlsStream::call_now(Call call, Buffer buf, Want& want, error_code& ec) {
  want = Want::nothing;
  if (!ssl_) {
    ec = asio::error::not_connected;
    return 0;
  }
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  if (int ret = call(ssl_, buf.data(), buf.size(), &n); ret == 1) return n;
  else want = classify(ret, ec);
  return 0;
}

std::size_t TlsStream::read_now(asio::mutable_buffer buf, Want& want, error_code& ec) {
  const std::size_t n = call_now(SSL_read_ex, buf, want, ec);
  if (counters_) counters_->received(n);
  return n;
}

std::size_t TlsStream::write_now(asio::const_buffer buf, Want& want, error_code& ec) {
  const std::size_t n = call_now(SSL_write_ex, buf, want, ec);
  if (counters_) counters_->sent(n);
  return n;
}

template <class Kind>
asio::awaitable<error_code> TlsStream::fully(typename Kind::Buffer buf) {
  while (buf.size() > 0) {
    Want want = Want::nothing;
    error_code ec;
    // A write that must wait is retried with the same bytes at its front,
    // as OpenSSL requires.
    const std::size_t n = Kind::attempt(*this, buf, want, ec);
    if (ec) co_return ec;
    if (want != Want::nothing) {
      auto [wec] = co_await async_wait(want, kUse);
      if (wec) co_return wec;
      continue;
    }
    if (n == 0) co_return asio::error::eof;  // success with nothing moved: nothing more will
    buf += n;
  }
  co_return error_code{};
}

asio::awaitable<error_code> TlsStream::read_fully(asio::mutable_buffer buf) { return fully<Read>(buf); }
asio::awaitable<error_code> TlsStream::write_fully(asio::const_buffer buf) { return fully<Write>(buf); }

asio::awaitable<error_code> TlsStream::handshake(SSL_CTX* ctx) {
  error_code ec;
  socket_.non_blocking(true, ec);  // OpenSSL works the descriptor itself
  if (ec) co_return ec;
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    ERR_clear_error();
    co_return asio::error::no_memory;
  }
  SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1) co_return error_code{};
    const Want want = classify(ret, ec);
    if (want == Want::nothing) co_return ec;
    auto [wec] = co_await async_wait(want, kUse);
    if (wec) co_return wec;
  }
}

asio::awaitable<error_code> TlsStream::wait_readable() {
  if (ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_))) co_return error_code{};
  auto [ec] = co_await socket_.async_wait(socket_type::wait_read, kUse);
  co_return ec;
}

asio::awaitable<void> TlsStream::shutdown() {
  if (ssl_ && socket_.is_open()) {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int ret = SSL_shutdown(ssl_);
      if (ret >= 0) break;  // our close_notify is out; the client's is not awaited
      error_code ec;
      const Want want = classify(ret, ec);
      if (want == Want::nothing) break;
      auto [wec] = co_await async_wait(want, kUse);
      if (wec) break;
    }
  }
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace console
