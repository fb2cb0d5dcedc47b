#pragma once
// A TLS server connection driven straight on its socket: OpenSSL reads and
// writes the non-blocking descriptor itself, and we wait for the socket to
// be ready whenever it says it must. Compared with asio::ssl::stream there
// are no memory BIOs with their two record-sized copies, and no record
// buffers of our own: OpenSSL's own are released whenever the connection
// falls idle (SSL_MODE_RELEASE_BUFFERS), so an idle connection costs its
// SSL object and little more. Nothing of TLS exists until handshake():
// the server first waits for the client's first byte.
//
// A model of Asio's AsyncReadStream and AsyncWriteStream, so Beast reads
// and writes HTTP/1.1 on it. At most one read and one write may be
// outstanding at a time (HTTP/2 reads while it writes); every call is
// made on the socket's executor, which runs one handler at a time.
//
// OpenSSL writes with plain write(): the process must ignore SIGPIPE
// (runtime::ignore_broken_pipes), so a client gone away is a write error.
//
// End of stream (the client's close_notify, or the connection closed
// without one) reads as asio::error::eof; TLS failures carry OpenSSL's
// reason in asio's SSL error category.
#include "console/counters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace console {

namespace asio = boost::asio;
using boost::system::error_code;

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using socket_type = asio::ip::tcp::socket;

  // What an operation must wait for before it can go on.
  enum class Want { nothing, read, write };

  // Takes an accepted socket; no TLS state is made yet. The bytes moved
  // through it (inside TLS) are counted in `counters` when there are counters.
  explicit TlsStream(socket_type socket, std::shared_ptr<Counters> counters = nullptr);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& socket() { return socket_; }
  // Null before handshake().
  SSL* native_handle() const { return ssl_; }

  // The server side of the handshake, with an SSL object made from ctx.
  asio::awaitable<error_code> handshake(SSL_CTX* ctx);
  // Sends close_notify (not waiting for the client's) and closes the socket.
  asio::awaitable<void> shutdown();

  // Completes once a read can make progress at once: OpenSSL holds bytes
  // already, or the socket is readable (or failed).
  asio::awaitable<error_code> wait_readable();

  // One attempt without waiting. Returns the bytes moved; when none could
  // be, `want` says what to wait for (ec is then empty).
  std::size_t read_now(asio::mutable_buffer buf, Want& want, error_code& ec);
  std::size_t write_now(asio::const_buffer buf, Want& want, error_code& ec);

  // The whole buffer in, or out, for bulk transfers (request bodies,
  // file responses). Keeps calling OpenSSL while it can make progress and
  // waits only when it must: records at hand move without a trip through
  // the scheduler each, which async_read/async_write would take per record.
  asio::awaitable<error_code> read_fully(asio::mutable_buffer buf);
  asio::awaitable<error_code> write_fully(asio::const_buffer buf);

  // Waits for the socket to be ready in the given direction.
  template <class Token>
  auto async_wait(Want want, Token&& token) {
    return socket_.async_wait(want == Want::write ? socket_type::wait_write : socket_type::wait_read,
                              std::forward<Token>(token));
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<Read>{this, first_buffer(buffers)}, token, socket_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<Write>{this, gather(buffers)}, token, socket_);
  }

 private:
  template <class Buffer, class Call>
  std::size_t call_now(Call call, Buffer buf, Want& want, error_code& ec);
  template <class Kind>
  asio::awaitable<error_code> fully(typename Kind::Buffer buf);
  struct Read {
    using Buffer = asio::mutable_buffer;
    static std::size_t attempt(TlsStream& s, Buffer b, Want& w, error_code& ec) { return s.read_now(b, w, ec); }
  };
  struct Write {
    using Buffer = asio::const_buffer;
    static std::size_t attempt(TlsStream& s, Buffer b, Want& w, error_code& ec) { return s.write_now(b, w, ec); }
  };

  // One read or write: attempts, waits for readiness as OpenSSL asks, and
  // completes through a post when it finishes before it ever waited.
  template <class Kind>
  struct Op {
    TlsStream* stream;
    typename Kind::Buffer buffer;
    bool waited = false;
    bool done = false;
    error_code result;
    std::size_t moved = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (done) return self.complete(result, moved);
      if (!ec && buffer.size() > 0) {
        Want want = Want::nothing;
        moved = Kind::attempt(*stream, buffer, want, ec);
        if (want != Want::nothing) {
          waited = true;
          return stream->async_wait(want, std::move(self));
        }
      }
      if (waited) return self.complete(ec, moved);
      done = true;
      result = ec;
      asio::post(stream->get_executor(), std::move(self));
    }
  };

  template <class MutableBufferSequence>
  static asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  // The first buffer, or, when it is short and more follow (a response
  // head in pieces), as much of the sequence as fits one TLS record,
  // copied into this thread's scratch space: one record and one system
  // call rather than one per piece. A write that must wait leaves that
  // record whole inside OpenSSL, which a retry only completes, so the
  // scratch space may be reused meanwhile.
  template <class ConstBufferSequence>
  static asio::const_buffer gather(const ConstBufferSequence& buffers) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    asio::const_buffer first(*it);
    if (first.size() >= kRecordPlaintext || std::next(it) == end) return first;
    std::uint8_t* scratch = scratch_space();
    std::size_t filled = 0;
    for (; it != end && filled < kRecordPlaintext; ++it) filled += asio::buffer_copy(asio::buffer(scratch + filled, kRecordPlaintext - filled), asio::const_buffer(*it));
    return {scratch, filled};
  }

  static constexpr std::size_t kRecordPlaintext = 16384;
  static std::uint8_t* scratch_space();

  // Maps an OpenSSL result (ret <= 0) to what to wait for or an error.
  Want classify(int ret, error_code& ec);

  socket_type socket_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<Counters> counters_;
};

}  // namespace console
