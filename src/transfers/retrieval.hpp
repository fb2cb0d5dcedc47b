#pragma once
// GET /get_file/<name>: a stored sealed file, deciphered whole and sent as
// an attachment. Answers, tested in this order:
//   404 "File Not Found"   name refused, or the file could not be read
//   401 "Engine Locked"    the file was read but the engine is locked
//   500 "Decryption Error" a chunk did not open ("❌ Decryption failed at
//                          offset N" on standard output); nothing of the
//                          clear text leaves
//   200 the clear text, application/octet-stream, with Content-Disposition
//
// The file is read on the blocking pool and deciphered there on as many
// threads as the machine has cores, without the key slot's lock (the key
// is copied out and the copy wipes itself on every path). Every chunk's
// clear text takes the place of its ciphertext, so memory peaks at the
// stored file's size.
#include "console/message.hpp"
#include "engine/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transfers {

// Allocates without zero-filling: read() overwrites every byte at once, and
// a pass of zeros over a file-sized buffer costs as much as the read.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using StoredBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// The whole of a regular file, in one buffer of its size; nullopt when it
// cannot be opened or read, or is not a regular file (a directory, a pipe,
// a device). Blocking.
std::optional<StoredBytes> read_whole(const std::filesystem::path& file);

// True when `value` can stand in a header field value as it is: no control
// character other than horizontal tab (CR and LF would end the field).
bool fits_header_value(std::string_view value);

// The Content-Disposition value for a download named `name`:
//   attachment; filename="<name>"      the name as it is, when it fits
// A name holding a control character cannot go into a header as it is; it
// gets the RFC 6266 extended form, which carries any UTF-8 name exactly:
//   attachment; filename="<name, controls as _>"; filename*=UTF-8''<name %-encoded>
std::string content_disposition(std::string_view name);

// The route handler (relative to the working directory: downloads/).
boost::asio::awaitable<console::Response> get_file(console::Request req, std::shared_ptr<engine::EngineState> state);

}  // namespace transfers
