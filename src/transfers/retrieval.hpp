#pragma once
// GET /get_file/<name>: a stored sealed file, sent in the clear as an
// attachment. Answers, tested in this order:
//   404 "File Not Found"   name refused, or the file could not be opened or read
//   503 "Server busy"      its answer memory did not fit the answer budgets
//                          within the request's budget_wait
//   401 "Engine Locked"    the file is there but the engine is locked
//   500 "Decryption Error" a chunk's tag did not verify ("❌ Decryption
//                          failed at offset N" on standard output); nothing
//                          of the clear text leaves
//   200 the clear text, application/octet-stream, with Content-Disposition
//
// Two passes over the file as it was measured when opened. First every
// chunk's tag is checked, on the blocking pool on as many threads as the
// machine has cores, reading in small pieces and deciphering nothing; only
// once all have passed does the answer start. Then, as the framing asks
// for the body, each chunk is read again and opened whole (tag checked
// again: the bytes read now are the ones sent) before any of it is handed
// out. Should a chunk fail that second time (the file was altered between
// the passes) the answer is cut off, as a broken body, never sent on. So
// memory is one chunk at most, whatever the file's size, and nothing the
// size of the file is allocated and faulted in before the first byte.
//
// The key is copied out of its slot without its lock; the copy lives with
// the answer's body (it opens the chunks) and wipes itself when the last
// chunk has opened or the body goes, as does the chunk buffer.
//
// The chunk buffer is held against the request's answer budgets (its
// connection's and the node's) from before the first pass until the body
// is destroyed: sent, or dropped by the framing when the stream or
// connection goes. A request whose scope is cancelled during the first
// pass stops within a piece, gives everything back and answers an empty
// 500 that nobody reads; nothing is printed for it.
#include "console/budget.hpp"
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace transfers {

// A stored file opened for retrieval: its descriptor (closed when this
// goes) and its length when opened, which is all of it that is sent: an
// upload appending meanwhile adds only what a later retrieval sees.
class StoredFile {
 public:
  // Empty when `file` cannot be opened or is not a regular file (a
  // directory, a pipe, a device). Never waits for a writer.
  static std::optional<StoredFile> open(const std::filesystem::path& file);
  StoredFile(StoredFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), length_(o.length_) {}
  StoredFile& operator=(StoredFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(length_, o.length_);
    return *this;
  }
  ~StoredFile();

  int fd() const { return fd_; }
  std::uint64_t length() const { return length_; }

 private:
  StoredFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  int fd_;
  std::uint64_t length_;
};

// The answer memory a retrieval of a stored file of `length` bytes holds
// against the budgets: its chunk buffer, one chunk or the whole file when
// that is shorter.
std::size_t answer_memory(std::uint64_t length);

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
