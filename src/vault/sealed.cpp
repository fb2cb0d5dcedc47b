#include "vault/sealed.hpp"

#include "util/huge_pages.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vault {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vault"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::too_long: return "clear text exceeds the ChaCha20-Poly1305 limit";
      case Errc::body_too_short: return "sealed body shorter than its tag";
      case Errc::auth_failed: return "authentication tag does not verify";
      case Errc::cipher_failed: return "cipher library failure";
    }
    return "unknown vault error";
  }
};

// Fetched once: an implicit fetch on every init would repeat the provider
// lookup for every chat message. Lives for the process.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

struct CtxFree {
  // EVP_CIPHER_CTX_free cleanses the key schedule and Poly1305 state.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP's update takes an int length; feed larger inputs in pieces.
constexpr std::size_t kStep = std::size_t{1} << 30;

// Ciphers `in` into `out` (same length; the same place, or apart).
bool cipher_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool encrypt) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = std::min(kStep, n - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(step))
                           : EVP_DecryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(step));
    if (ok != 1 || static_cast<std::size_t>(written) != step) return false;
    done += step;
  }
  return true;
}

// Opens body (ciphertext | tag) into out, which has room for the
// ciphertext (and may be the ciphertext itself). On failure out may hold
// unverified bytes: the caller wipes.
Errc open_into(EVP_CIPHER_CTX* ctx, const Key& key, NonceView nonce, std::span<const std::uint8_t> body,
               std::uint8_t* out) {
  if (body.size() < TAG_LEN) return Errc::body_too_short;
  const std::size_t n = body.size() - TAG_LEN;
  // The tag is public; a local copy because the ctrl wants a mutable pointer.
  std::array<std::uint8_t, TAG_LEN> tag;
  std::copy_n(body.data() + n, TAG_LEN, tag.begin());
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr) return Errc::cipher_failed;
  if (EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1) return Errc::cipher_failed;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag.data()) != 1) return Errc::cipher_failed;
  if (!cipher_update(ctx, body.data(), n, out, false)) return Errc::cipher_failed;
  int last = 0;
  // Final is where Poly1305 is compared (in constant time).
  if (EVP_DecryptFinal_ex(ctx, out + n, &last) != 1) return Errc::auth_failed;
  return Errc{};
}

}  // namespace

const boost::system::error_category& error_category() {
  static const Category category;
  return category;
}

void throw_exception_from_error(const OpenFailure& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error("sealed file does not open at offset " + std::to_string(e.offset) + ": " +
                                            e.reason.message()),
                         loc);
}

Nonce fresh_nonce() {
  Nonce nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    std::fputs("fatal: the random generator failed to produce a nonce\n", stderr);
    std::abort();
  }
  return nonce;
}

boost::system::result<Bytes> seal_chunk(const Key& key, NonceView nonce, std::span<const std::uint8_t> clear) {
  if (clear.size() >= kClearLimit) return Errc::too_long;
  const EVP_CIPHER* cipher = chacha20_poly1305();
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx) return Errc::cipher_failed;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) return Errc::cipher_failed;

  // One allocation of the final size; the cipher writes straight into it.
  const std::size_t n = clear.size();
  Bytes out(NONCE_LEN + n + TAG_LEN);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::uint8_t* body = out.data() + NONCE_LEN;
  int last = 0;
  if (!cipher_update(ctx.get(), clear.data(), n, body, true) || EVP_EncryptFinal_ex(ctx.get(), body + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN, body + n) != 1)
    return Errc::cipher_failed;
  return out;
}

boost::system::result<Bytes> open_chunk(const Key& key, NonceView nonce, std::span<const std::uint8_t> body) {
  if (body.size() < TAG_LEN) return Errc::body_too_short;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Errc::cipher_failed;
  Bytes out(body.size() - TAG_LEN);
  if (const Errc e = open_into(ctx.get(), key, nonce, body, out.data()); e != Errc{}) {
    OPENSSL_cleanse(out.data(), out.size());
    return e;
  }
  return out;
}

SealedLayout sealed_layout(std::size_t file_size) {
  const std::size_t full = file_size / SEALED_CHUNK_LEN;
  const std::size_t rest = file_size % SEALED_CHUNK_LEN;
  SealedLayout layout{full, full * CLEAR_CHUNK_LEN};
  if (rest >= NONCE_LEN) {
    ++layout.windows;
    if (rest >= NONCE_LEN + TAG_LEN) layout.clear_size += rest - NONCE_LEN - TAG_LEN;  // shorter: that window fails
  }
  return layout;
}

namespace {

// Opens window `index` of file into out, which may be the window's own
// ciphertext (the cipher works in place) or room elsewhere.
std::optional<OpenFailure> open_window_to(const Key& key, std::span<const std::uint8_t> file, std::size_t index,
                                          std::uint8_t* out) {
  const std::size_t offset = index * SEALED_CHUNK_LEN;
  const std::size_t end = offset + std::min(SEALED_CHUNK_LEN, file.size() - offset);
  const auto nonce = file.subspan(offset).first<NONCE_LEN>();
  const auto body = file.subspan(offset + NONCE_LEN, end - offset - NONCE_LEN);
  if (body.size() < TAG_LEN) return OpenFailure{offset, Errc::body_too_short};
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenFailure{offset, Errc::cipher_failed};
  if (const Errc e = open_into(ctx.get(), key, nonce, body, out); e != Errc{}) return OpenFailure{offset, e};
  return std::nullopt;
}

}  // namespace

std::optional<OpenFailure> open_window_in_place(const Key& key, std::span<std::uint8_t> file, std::size_t index) {
  return open_window_to(key, file, index, file.data() + index * SEALED_CHUNK_LEN + NONCE_LEN);
}

namespace {

const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}

EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

struct TagCheck::State {
  EVP_MAC_CTX* mac = nullptr;  // freed (and cleansed by OpenSSL) with the state
  std::uint64_t length = 0;    // ciphertext bytes fed
  bool failed = false;
  ~State() { EVP_MAC_CTX_free(mac); }
};

TagCheck::TagCheck(const Key& key, NonceView nonce) : state_(std::make_unique<State>()) {
  // RFC 8439 section 2.6: the one-time key is the first 32 bytes of the
  // ChaCha20 block with counter 0 (OpenSSL's IV: counter, little-endian, then the nonce).
  std::array<std::uint8_t, 16> iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  std::array<std::uint8_t, 32> one_time{};
  Ctx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  const bool keyed = ctx && chacha20() && poly1305() &&
                     EVP_EncryptInit_ex2(ctx.get(), chacha20(), key.data(), iv.data(), nullptr) == 1 &&
                     EVP_EncryptUpdate(ctx.get(), one_time.data(), &written, one_time.data(), 32) == 1 && written == 32 &&
                     (state_->mac = EVP_MAC_CTX_new(poly1305())) != nullptr &&
                     EVP_MAC_init(state_->mac, one_time.data(), one_time.size(), nullptr) == 1;
  OPENSSL_cleanse(one_time.data(), one_time.size());
  state_->failed = !keyed;
}

TagCheck::~TagCheck() = default;

void TagCheck::update(std::span<const std::uint8_t> ciphertext) {
  if (state_->failed || ciphertext.empty()) return;
  state_->failed = EVP_MAC_update(state_->mac, ciphertext.data(), ciphertext.size()) != 1;
  state_->length += ciphertext.size();
}

Errc TagCheck::finish(std::span<const std::uint8_t, TAG_LEN> tag) {
  if (state_->failed) return Errc::cipher_failed;
  state_->failed = true;  // once only
  // The ciphertext padded to 16 bytes, then the lengths of the (empty)
  // associated data and of the ciphertext.
  std::array<std::uint8_t, 16 + 16> tail{};
  const std::size_t pad = (16 - state_->length % 16) % 16;
  put_le64(tail.data() + pad + 8, state_->length);
  std::array<std::uint8_t, TAG_LEN> computed{};
  std::size_t out = 0;
  if (EVP_MAC_update(state_->mac, tail.data(), pad + 16) != 1 ||
      EVP_MAC_final(state_->mac, computed.data(), &out, computed.size()) != 1 || out != TAG_LEN)
    return Errc::cipher_failed;
  return CRYPTO_memcmp(computed.data(), tag.data(), TAG_LEN) == 0 ? Errc{} : Errc::auth_failed;
}

boost::system::result<Bytes, OpenFailure> open_sealed_file(const Key& key, std::span<const std::uint8_t> file) {
  const SealedLayout layout = sealed_layout(file.size());
  Bytes out;
  out.reserve(layout.clear_size);
  util::prefer_huge_pages(out.data(), out.capacity());  // before the first touch
  out.resize(layout.clear_size);
  for (std::size_t i = 0; i < layout.windows; ++i) {
    if (auto failure = open_window_to(key, file, i, out.data() + i * CLEAR_CHUNK_LEN)) {
      OPENSSL_cleanse(out.data(), out.size());
      return *failure;
    }
  }
  return out;
}

}  // namespace vault
