// Stored sealed files come from uploads: any bytes at all. Three modes,
// chosen by the first input byte:
//   0  raw: the rest is the file. Nobody can forge a tag, so it may only
//      open if it is shorter than one nonce (and then to nothing).
//   1  round trip: the rest is sealed as one chunk and must open back.
//   2  built: the rest describes a well-formed file (full 4 MiB chunks and a
//      short last one, generated here so no seed needs to be megabytes) and
//      one change to it; the outcome must be what the window rule predicts.
// Every file is also opened where it lies, window by window, and each
// window's tag checked alone: the outcome must be the same.
// Any disagreement aborts; ASan catches reads outside the buffer.
#include "vault/sealed.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using vault::Bytes;
using vault::CLEAR_CHUNK_LEN;
using vault::Errc;
using vault::NONCE_LEN;
using vault::SEALED_CHUNK_LEN;
using vault::TAG_LEN;

const vault::Key& key() {
  static const vault::Key k = [] {
    std::uint8_t raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return vault::Key(std::span<const std::uint8_t, 32>(raw));
  }();
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_in_place(std::span<const std::uint8_t> file, const boost::system::result<Bytes, vault::OpenFailure>& opened) {
  static Bytes work;  // kept between runs, as the built files are
  work.assign(file.begin(), file.end());
  const vault::SealedLayout layout = vault::sealed_layout(work.size());
  std::optional<vault::OpenFailure> failure;
  for (std::size_t i = 0; i < layout.windows && !failure; ++i) failure = vault::open_window_in_place(key(), work, i);
  check(failure.has_value() == opened.has_error());
  if (failure) {
    check(failure->offset == opened.error().offset && failure->reason == opened.error().reason);
    return;
  }
  check(layout.clear_size == opened->size());
  // Each window's clear text lies where its ciphertext was, and its tag
  // checks without deciphering.
  for (std::size_t i = 0; i < layout.windows; ++i) {
    const std::size_t at = i * SEALED_CHUNK_LEN;
    const std::size_t clear = std::min(CLEAR_CHUNK_LEN, layout.clear_size - i * CLEAR_CHUNK_LEN);
    check(clear == 0 || std::memcmp(work.data() + at + NONCE_LEN, opened->data() + i * CLEAR_CHUNK_LEN, clear) == 0);
    vault::TagCheck tag(key(), vault::NonceView(file.subspan(at, NONCE_LEN)));
    const auto body = file.subspan(at + NONCE_LEN, clear);
    tag.update(body.first(body.size() / 2));
    tag.update(body.subspan(body.size() / 2));
    check(tag.finish(file.subspan(at + NONCE_LEN + clear).first<TAG_LEN>()) == Errc{});
  }
}

void raw(std::span<const std::uint8_t> file) {
  const auto opened = vault::open_sealed_file(key(), file);
  check_in_place(file, opened);
  if (opened) {
    check(file.size() < NONCE_LEN && opened->empty());
  } else {
    check(opened.error().offset == 0);
    check(opened.error().reason == (file.size() < NONCE_LEN + TAG_LEN ? Errc::body_too_short : Errc::auth_failed));
  }
}

void round_trip(std::span<const std::uint8_t> clear) {
  const auto nonce = vault::fresh_nonce();
  const Bytes chunk = vault::seal_chunk(key(), nonce, clear).value();
  check(chunk.size() == clear.size() + NONCE_LEN + TAG_LEN);
  const auto body = std::span<const std::uint8_t>(chunk).subspan(NONCE_LEN);
  const auto opened = vault::open_chunk(key(), nonce, body);
  check(opened && std::equal(opened->begin(), opened->end(), clear.begin(), clear.end()));
  const auto as_file = vault::open_sealed_file(key(), chunk);
  check(as_file && *as_file == *opened);
}

// Full chunks are sealed once per fill value and reused: sealing 4 MiB per
// input would leave the fuzzer a few runs a second. Nonces stay random; the
// opening side is what is under test.
struct Full {
  Bytes clear;
  Bytes sealed;
};
const Full& full_chunk(unsigned fill) {
  static Full cache[4];
  Full& f = cache[fill % 4];
  if (f.sealed.empty()) {
    f.clear.assign(CLEAR_CHUNK_LEN, static_cast<std::uint8_t>(fill % 4));
    f.sealed = vault::seal_chunk(key(), vault::fresh_nonce(), f.clear).value();
  }
  return f;
}

// The expected clear text as pieces, so no 12 MiB copy is built per run.
using Pieces = std::vector<std::span<const std::uint8_t>>;

bool equals(const Bytes& got, const Pieces& want) {
  std::size_t at = 0;
  for (const auto& p : want) {
    if (p.empty()) continue;  // an empty span may carry a null pointer, which memcmp must not see
    // memcmp, not an element loop: this runs over megabytes per input.
    if (got.size() - at < p.size() || std::memcmp(got.data() + at, p.data(), p.size()) != 0) return false;
    at += p.size();
  }
  return at == got.size();
}

void built(FuzzedDataProvider& in) {
  // Up to two full chunks, then a short last chunk (up to 64 KiB) or a full one.
  const std::size_t full = in.ConsumeIntegralInRange<std::size_t>(0, 2);
  const bool last_full = in.ConsumeBool();
  const std::size_t last_len = last_full ? CLEAR_CHUNK_LEN : in.ConsumeIntegralInRange<std::size_t>(0, 65536);
  const unsigned fill = in.ConsumeIntegral<std::uint8_t>();

  // Kept between runs: a fresh 12 MiB buffer each time costs more in page
  // faults than the opening itself.
  static Bytes file;
  file.clear();
  Pieces want;
  for (std::size_t i = 0; i <= full; ++i) {
    if (i == full && !last_full) break;
    const Full& f = full_chunk(fill + static_cast<unsigned>(i));
    file.insert(file.end(), f.sealed.begin(), f.sealed.end());
    want.emplace_back(f.clear);
  }
  const Bytes last_clear(last_full ? 0 : last_len, static_cast<std::uint8_t>(fill + 0x80));
  if (!last_full) {
    const Bytes chunk = vault::seal_chunk(key(), vault::fresh_nonce(), last_clear).value();
    file.insert(file.end(), chunk.begin(), chunk.end());
    want.emplace_back(last_clear);
  }
  const std::size_t last_offset = full * SEALED_CHUNK_LEN;

  std::optional<std::pair<std::size_t, Errc>> failure;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:  // unchanged
      break;
    case 1: {  // one byte altered: fails at its window
      const std::size_t pos = in.ConsumeIntegralInRange<std::size_t>(0, file.size() - 1);
      file[pos] ^= static_cast<std::uint8_t>(in.ConsumeIntegralInRange<int>(1, 255));
      failure = std::pair{pos / SEALED_CHUNK_LEN * SEALED_CHUNK_LEN, Errc::auth_failed};
      break;
    }
    case 2: {  // bytes appended
      const Bytes tail = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 64));
      if (tail.empty()) break;
      const std::size_t at = file.size();
      file.insert(file.end(), tail.begin(), tail.end());
      if (!last_full)
        failure = std::pair{last_offset, Errc::auth_failed};  // inside the short chunk's window
      else if (tail.size() >= NONCE_LEN + TAG_LEN)
        failure = std::pair{at, Errc::auth_failed};
      else if (tail.size() >= NONCE_LEN)
        failure = std::pair{at, Errc::body_too_short};
      break;
    }
    case 3: {  // cut short
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, file.size() - 1);
      file.resize(n);
      const std::size_t k = n / SEALED_CHUNK_LEN, r = n % SEALED_CHUNK_LEN;
      if (r >= NONCE_LEN + TAG_LEN)
        failure = std::pair{k * SEALED_CHUNK_LEN, Errc::auth_failed};
      else if (r >= NONCE_LEN)
        failure = std::pair{k * SEALED_CHUNK_LEN, Errc::body_too_short};
      else
        want.resize(k);  // only the whole chunks before the cut
      break;
    }
    case 4: {  // first two chunks exchanged, when both are full: not detected
      if (want.size() < 2 || want[1].size() != CLEAR_CHUNK_LEN) break;
      static Bytes first;
      first.assign(file.begin(), file.begin() + SEALED_CHUNK_LEN);
      std::memmove(file.data(), file.data() + SEALED_CHUNK_LEN, SEALED_CHUNK_LEN);
      std::memcpy(file.data() + SEALED_CHUNK_LEN, first.data(), SEALED_CHUNK_LEN);
      std::swap(want[0], want[1]);
      break;
    }
  }

  const auto opened = vault::open_sealed_file(key(), file);
  check_in_place(file, opened);
  if (failure) {
    check(opened.has_error() && opened.error().offset == failure->first && opened.error().reason == failure->second);
  } else {
    check(opened.has_value() && equals(*opened, want));
  }
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: raw(rest); break;
    case 1: round_trip(rest); break;
    case 2: {
      FuzzedDataProvider in(rest.data(), rest.size());
      built(in);
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
