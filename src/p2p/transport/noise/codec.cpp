/*
 * Runs the three-message key agreement and cuts the byte stream into frames. HandshakeState walks
 * step_ through messages 0 to 2, and each write or read feeds the same bytes and DH results, in
 * the same order, into its SymmetricState, so both peers reach equal keys and hashes. A failure
 * sets step_ to -1, which blocks further messages and split(). FrameReader is independent of this:
 * its owner alternates space() and commit(), and drains next_frame() before asking for space
 * again.
 */
#include "p2p/transport/noise/codec.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::noise {

// ---- SymmetricState ----

SymmetricState::SymmetricState() {
  static_assert(kProtocolName.size() == kHashSize, "a 32-byte name is used as the initial hash unpadded");
  std::memcpy(h_.data(), kProtocolName.data(), kHashSize);
  std::memcpy(ck_.data(), h_.data(), kHashSize);
}

// Chains onto the previous hash, so h_ depends on everything mixed so far and on its order.
void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = sha256(h_, data); }

// Replaces both the chaining key and the cipher key, so each DH result builds on all earlier ones.
bool SymmetricState::mix_key(std::span<const std::uint8_t> ikm) {
  Key ck, k;
  if (!hkdf2(ck_, ikm, ck, k)) return false;
  ck_ = std::move(ck);
  return cipher_.initialize_key(k);
}

// The current h_ is the associated data, so a peer whose transcript differs cannot authenticate
// the result. `plaintext` must not point into `out`, which may reallocate as it grows.
bool SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  if (!cipher_.has_key()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(at + plaintext.size() + kTagSize);
    if (!cipher_.encrypt(h_, plaintext, out.data() + at)) {
      out.resize(at);
      return false;
    }
  }
  mix_hash(std::span(out).subspan(at));
  return true;
}

bool SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  if (!cipher_.has_key()) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < kTagSize) return false;
    out.resize(at + ciphertext.size() - kTagSize);
    if (!cipher_.decrypt(h_, ciphertext, out.data() + at)) {
      out.resize(at);
      return false;
    }
  }
  // Hash the ciphertext, not the plaintext: that is what the sender hashed after encrypting.
  mix_hash(ciphertext);
  return true;
}

std::optional<std::pair<CipherState, CipherState>> SymmetricState::split() {
  Key k1, k2;
  std::pair<CipherState, CipherState> out;
  if (!hkdf2(ck_, {}, k1, k2) || !out.first.initialize_key(k1) || !out.second.initialize_key(k2))
    return std::nullopt;
  // The chaining key is spent once the transport keys exist; h_ stays, so handshake_hash() still
  // works afterwards.
  ck_.wipe();
  cipher_ = CipherState();
  return out;
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(Role role, DhKeypair s, std::span<const std::uint8_t> prologue,
                               std::optional<DhKeypair> e)
    : role_(role), s_(std::move(s)), e_(std::move(e)) {
  sym_.mix_hash(prologue);
}

bool HandshakeState::writes_next() const {
  // The initiator writes messages 0 and 2, the responder message 1.
  if (step_ < 0 || step_ >= 3) return false;
  // Even steps belong to the initiator: at step 1 the left side is false, so this is true for the
  // responder alone.
  return (step_ % 2 == 0) == (role_ == Role::initiator);
}

error_code HandshakeState::fail(Error e) {
  step_ = -1;
  return make_error_code(e);
}

// Each side passes its own private half: for "es" the initiator combines e_ with rs_, the
// responder s_ with re_, and both get the same secret.
bool HandshakeState::dh_mix(const DhKeypair& ours, const DhPublic& theirs) {
  Key shared;
  return ours.dh(theirs, shared) && sym_.mix_key(shared.span());
}

// On failure `out` is cut back to its old length, but the symmetric state may have advanced, so
// the message cannot be retried. Message 1 costs 32 (e) + 48 (sealed s) + 16 (payload tag) = 96
// bytes beyond its payload.
error_code HandshakeState::write_message(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (!writes_next()) return fail(Error::out_of_order);
  const std::size_t at = out.size();
  auto ephemeral = [&]() -> bool {
    if (!e_) e_ = DhKeypair::generate();
    if (!e_) return false;
    out.insert(out.end(), e_->public_key().begin(), e_->public_key().end());
    // The ephemeral key travels in clear, so it is hashed directly rather than through
    // encrypt_and_hash().
    sym_.mix_hash(e_->public_key());
    return true;
  };
  bool ok = true;
  switch (step_) {
    case 0:  // -> e
      ok = ephemeral();
      break;
    case 1:  // <- e, ee, s, es
      // The "ee" mix must come before s, since it sets the first key and so encrypts the static
      // key.
      ok = ephemeral() && dh_mix(*e_, *re_) && sym_.encrypt_and_hash(s_.public_key(), out) && dh_mix(s_, *re_);
      break;
    case 2:  // -> s, se
      ok = sym_.encrypt_and_hash(s_.public_key(), out) && dh_mix(s_, *re_);
      break;
  }
  if (!ok || !sym_.encrypt_and_hash(payload, out)) {
    out.resize(at);
    return fail(Error::crypto_failure);
  }
  if (out.size() - at > kMaxFrame) {
    out.resize(at);
    return fail(Error::crypto_failure);  // a payload this large is our own bug
  }
  ++step_;
  return {};
}

error_code HandshakeState::read_message(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& payload) {
  // writes_next() is also false once finished or failed, hence the separate range check.
  if (step_ < 0 || step_ >= 3 || writes_next()) return fail(Error::out_of_order);
  // Cuts n bytes off the front of `message`; what remains after the keys is the payload.
  auto take = [&message](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
    if (message.size() < n) return std::nullopt;
    auto head = message.first(n);
    message = message.subspan(n);
    return head;
  };
  auto read_e = [&]() -> error_code {
    auto e = take(kKeySize);
    if (!e) return fail(Error::short_message);
    re_.emplace();
    std::copy(e->begin(), e->end(), re_->begin());
    sym_.mix_hash(*e);
    return {};
  };
  auto read_s = [&]() -> error_code {
    auto enc = take(kKeySize + kTagSize);  // a key is always set by now in XX
    if (!enc) return fail(Error::short_message);
    std::vector<std::uint8_t> s;
    if (!sym_.decrypt_and_hash(*enc, s)) return fail(Error::decrypt_failed);
    // Set before the following DH and the payload tag are checked, so remote_static() may hold a
    // key even when read_message() fails.
    rs_.emplace();
    std::copy(s.begin(), s.end(), rs_->begin());
    return {};
  };
  error_code ec;
  switch (step_) {
    case 0:  // -> e
      ec = read_e();
      break;
    case 1:  // <- e, ee, s, es  (we are the initiator)
      // A break with ec set skips the remaining tokens and returns after the switch.
      if ((ec = read_e())) break;
      if (!dh_mix(*e_, *re_)) return fail(Error::bad_key);
      if ((ec = read_s())) break;
      if (!dh_mix(*e_, *rs_)) return fail(Error::bad_key);
      break;
    case 2:  // -> s, se  (we are the responder)
      if ((ec = read_s())) break;
      if (!dh_mix(*e_, *rs_)) return fail(Error::bad_key);
      break;
  }
  if (ec) return ec;
  // Tells a truncated message from a forged one, as decrypt_and_hash() returns false for both.
  // Even an empty payload carries a 16-byte tag once a key is set.
  if (sym_.has_key() && message.size() < kTagSize) return fail(Error::short_message);
  if (!sym_.decrypt_and_hash(message, payload)) return fail(Error::decrypt_failed);
  ++step_;
  return {};
}

std::optional<std::pair<CipherState, CipherState>> HandshakeState::split() {
  if (!finished()) return std::nullopt;
  auto ciphers = sym_.split();
  step_ = -1;  // once only
  if (!ciphers) return std::nullopt;
  // SymmetricState orders the pair by direction, initiator's sending key first; swapping gives the
  // responder (send, receive) too.
  if (role_ == Role::responder) std::swap(ciphers->first, ciphers->second);
  return ciphers;
}

// ---- FrameReader ----

FrameReader::FrameReader(std::size_t capacity) : capacity_(std::max(capacity, kLengthSize + kMaxFrame)) {}

// A buffer already borrowed keeps its size; the new capacity applies at the next borrow. It never
// drops below one maximal frame, or such a frame could not complete.
void FrameReader::set_capacity(std::size_t capacity) { capacity_ = std::max(capacity, kLengthSize + kMaxFrame); }

void FrameReader::release_if_empty() {
  if (begin_ != end_) return;
  buf_.release();
  begin_ = end_ = 0;
}

bool FrameReader::has_frame() const {
  const std::size_t have = end_ - begin_;
  if (have < kLengthSize) return false;
  // Big-endian: bytes 0x01 0x02 give 258, so the frame is complete at 260 buffered bytes. Length 0
  // is a valid, empty frame.
  const std::size_t len = std::size_t{buf_.data()[begin_]} << 8 | buf_.data()[begin_ + 1];
  return have >= kLengthSize + len;
}

std::optional<std::span<std::uint8_t>> FrameReader::next_frame() {
  if (!has_frame()) return std::nullopt;
  const std::size_t len = std::size_t{buf_.data()[begin_]} << 8 | buf_.data()[begin_ + 1];
  std::span<std::uint8_t> body(buf_.data() + begin_ + kLengthSize, len);
  // Just the index moves; the body's bytes stay put until space() reuses the buffer.
  begin_ += kLengthSize + len;
  return body;
}

std::span<std::uint8_t> FrameReader::space() {
  if (!buf_) {
    buf_ = PooledBuffer(capacity_);
    begin_ = end_ = 0;
  } else if (begin_ == end_) {
    // Everything was handed out, so rewinding gives the full buffer back without copying.
    begin_ = end_ = 0;
  } else {
    // Bytes the frame in progress still needs beyond what is buffered.
    const std::size_t have = end_ - begin_;
    // With fewer than two bytes the length is unknown, so assume the largest frame.
    std::size_t need = kLengthSize + kMaxFrame;
    if (have >= kLengthSize) need = kLengthSize + (std::size_t{buf_.data()[begin_]} << 8 | buf_.data()[begin_ + 1]);
    // Also when little room is left behind it: one large read from the
    // socket costs far less than several small ones, and the bytes moved
    // are less than one frame.
    if (begin_ + need > buf_.size() || buf_.size() - end_ < kLengthSize + kMaxFrame) {
      // The regions may overlap, hence memmove. This also invalidates bodies handed out earlier.
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
  }
  return buf_.span().subspan(end_);
}

}  // namespace p2p::noise
