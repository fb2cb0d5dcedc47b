#pragma once
// The console's certificate and TLS server context.
//
// A fresh self-signed ECDSA P-256 certificate for the DNS name "localhost"
// is made at every start and lives only in memory, inside the context.
// The context asks for no client certificate, offers "h2" then "http/1.1"
// through ALPN, and keeps OpenSSL's default protocol versions and suites.
// Connections run on it through TlsStream (tls_stream.hpp).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace console {

// The server context, shared by every connection (SSL_CTX is reference
// counted and safe to use from many threads once built).
struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
};

// Making the key pair or the certificate failed: start-up cannot go on.
// `step` names what failed, `cause` carries OpenSSL's reason.
struct TlsFault : std::runtime_error {
  TlsFault(std::string step_text, std::string cause_text)
      : std::runtime_error(step_text + ": " + cause_text), step(std::move(step_text)), cause(std::move(cause_text)) {}
  std::string step;
  std::string cause;
};

// The context refused the certificate or the key.
struct TlsError {
  std::string text;
};
[[noreturn]] void throw_exception_from_error(const TlsError& e, const boost::source_location& loc);

// Generates the certificate and builds the context on the blocking pool;
// resumes the caller on its own executor. Throws TlsFault when the key or
// the certificate cannot be made; returns TlsError when the context refuses
// them.
boost::asio::awaitable<boost::system::result<TlsConfig, TlsError>> make_console_tls();

// The same work, synchronously (what make_console_tls runs off-thread).
boost::system::result<TlsConfig, TlsError> build_console_tls();

}  // namespace console
