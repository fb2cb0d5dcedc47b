#pragma once
// GET /get_file/<name>: a stored sealed file, deciphered whole and sent as
// an attachment. Answers, tested in this order:
//   404 "File Not Found"   name refused, or the file could not be read
//   503 "Server busy"      its size did not fit the answer budgets within
//                          the request's budget_wait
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
//
// That size is held against the request's answer budgets (its connection's
// and the node's) from before the read until the answer's body is
// destroyed: sent, or dropped by the framing when the stream or connection
// goes. A request whose scope is cancelled stops between read pieces and
// between windows, wipes what it opened, gives everything back and answers
// an empty 500 that nobody reads; nothing is printed for it.
#include "console/budget.hpp"
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// How reading a stored file ended.
struct StoredRead {
  enum class End {
    read,        // `bytes` holds the file
    unreadable,  // cannot be opened or read, or is not a regular file (a directory, a pipe, a device)
    busy,        // nothing was held and `size` bytes did not fit: wait for room, then read again
    cancelled,   // `cancelled` answered true before a piece: nothing is returned
  };
  End end = End::unreadable;
  StoredBytes bytes;
  std::size_t size = 0;  // the length measured
};

// Reads a regular file whole, in pieces of a few MiB, `cancelled` (empty:
// never) asked before each. Its measured length is held in `hold`
// first: when `hold` holds nothing yet and that length does not fit, the
// file is left unread (busy). Bytes beyond what `hold` ends up holding
// (the file grew after it was measured) are read only while `hold` can
// grow for them; past that the file is taken as it stood. What `hold` took
// stays in it whatever the end: its owner gives it back. Blocking.
StoredRead read_stored(const std::filesystem::path& file, console::Hold& hold,
                       const std::function<bool()>& cancelled = {});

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
