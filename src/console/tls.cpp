#include "console/tls.hpp"

#include "runtime/run_blocking.hpp"

#include <boost/throw_exception.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

namespace console {

namespace {

constexpr const char* kCommonName = "Self-signed certificate of the local console";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr int kSerialBits = 127;  // positive and at most 16 bytes, as X.509 wants
// Room for a few full TLS records per read() when reading ahead.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// ALPN wire form, in our order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The queue of OpenSSL errors as one line (and emptied).
std::string openssl_reason(const char* fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

[[noreturn]] void fault(const char* what) {
  throw TlsFault("Failed to generate the console certificate", openssl_reason(what));
}

bool set_time(ASN1_TIME* t, const char* text) {
  // Picks UTCTime up to 2049 and GeneralizedTime after, as X.509 requires.
  return ASN1_TIME_set_string_X509(t, text) == 1;
}

struct Material {
  std::vector<unsigned char> cert_der;
  std::vector<unsigned char> key_pkcs8_der;
};

Material make_certificate() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) fault("key generation failed");

  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fault("X509_new failed");

  Owned<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    fault("serial number failed");

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    fault("subject name failed");

  if (!set_time(X509_getm_notBefore(cert.get()), kNotBefore) ||
      !set_time(X509_getm_notAfter(cert.get()), kNotAfter))
    fault("validity failed");

  if (X509_set_pubkey(cert.get(), key.get()) != 1) fault("public key failed");

  X509V3_CTX ext_ctx;
  X509V3_set_ctx_nodb(&ext_ctx);
  X509V3_set_ctx(&ext_ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION> san(X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "DNS:localhost"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) fault("subject alternative name failed");

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fault("self-signing failed");

  Material m;
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) fault("certificate encoding failed");
  m.cert_der.resize(static_cast<std::size_t>(len));
  unsigned char* p = m.cert_der.data();
  i2d_X509(cert.get(), &p);

  Owned<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) fault("key encoding failed");
  len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) fault("key encoding failed");
  m.key_pkcs8_der.resize(static_cast<std::size_t>(len));
  p = m.key_pkcs8_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return m;
}

// The server picks "h2" whenever the client offers it, else "http/1.1";
// a client offering neither goes on without ALPN (and gets HTTP/1.1).
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void throw_exception_from_error(const TlsError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text), loc);
}

boost::system::result<TlsConfig, TlsError> build_console_tls() {
  ERR_clear_error();
  Material m = make_certificate();
  struct Wipe {
    std::vector<unsigned char>& v;
    ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe{m.key_pkcs8_der};

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  auto refused = [](const char* what) { return TlsError{std::string(what) + ": " + openssl_reason("refused")}; };

  if (SSL_CTX_use_certificate_ASN1(native, static_cast<int>(m.cert_der.size()), m.cert_der.data()) != 1)
    return refused("the TLS context refused the console certificate");

  const unsigned char* p = m.key_pkcs8_der.data();
  Owned<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(m.key_pkcs8_der.size())));
  Owned<EVP_PKEY> key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    return refused("the TLS context refused the console key");

  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  // Memory per connection: record buffers only while records are in
  // flight, and no server-side session cache that would outlive the
  // connections (resumption goes by tickets, which cost the server nothing).
  // The other two modes are what TlsStream's non-blocking writes need.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // Read ahead: one read() takes whatever records the socket holds (up to
  // the buffer), where OpenSSL would otherwise read each record's 5-byte
  // header and then its body, two system calls per 16 KiB of an upload.
  // Whatever is read ahead counts as pending (TlsStream::wait_readable).
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_default_read_buffer_len(native, kReadAheadBytes);
  // A client that closes without close_notify has simply gone: its requests
  // are framed by HTTP, so nothing can be cut short unnoticed.
  SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return TlsConfig{std::move(ctx)};
}

boost::asio::awaitable<boost::system::result<TlsConfig, TlsError>> make_console_tls() {
  auto build = [] { return build_console_tls(); };
  co_return co_await runtime::run_blocking(build);
}

}  // namespace console
