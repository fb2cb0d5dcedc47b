#pragma once
// The static file service below /static: the tree "../web" (relative to the
// working directory) served read-only, GET and HEAD only (the router answers
// other methods with 405).
//
// Two halves: resolve_static_path is a pure function from the still-encoded
// URL rest to the decoded segments it names (no disk access, so the fuzzer
// can hammer it); serve_static does the file-system part on the blocking
// pool and answers with a BodyStream over the open file.
//
// What is served:
//  - only plain segments: after percent-decoding, a segment that is empty,
//    "." or "..", or holds '/', '\', NUL or ':' (drive letters, stream
//    names) names nothing (404); so do empty segments ("//", "a//b"), and
//    segments that do not decode to UTF-8;
//  - symbolic links are followed only while the resolved path stays inside
//    the root (realpath containment); a link that leads out is 404;
//  - a directory asked for with a trailing '/' → its index.html; asked for
//    without one → 307 to the same path with '/' appended, so that the
//    page's relative links resolve against the directory;
//  - regular files only (no FIFOs, devices or sockets), with a content type
//    from the extension and the length from fstat;
//  - anything else is 404 with an empty body.
#include "console/config.hpp"
#include "console/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

namespace asio = boost::asio;

// What a URL rest names inside the root.
struct StaticPath {
  std::vector<std::string> segments;  // decoded, each a plain name; none = the root itself
  bool directory_form = false;        // the rest ended with '/'
};

// rest: the URL path after "/static", still percent-encoded ("", "/",
// "/pages/app.html"). nullopt when it can name nothing inside the root.
std::optional<StaticPath> resolve_static_path(std::string_view rest);

// Content type for a file name, by its (case-insensitive) extension;
// "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

// A regular file's body, read from its open descriptor in pieces of at
// most kStaticPiece bytes (exactly that many, but for the last, when the
// caller's buffer is large enough). Owns and closes the descriptor. Never
// yields more than the size taken at open; a file that shrinks meanwhile
// reports an error rather than a short body. read() wants a non-empty
// buffer: 0 means the end.
class FileBodyStream : public BodyStream {
 public:
  FileBodyStream(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBodyStream() override;
  FileBodyStream(const FileBodyStream&) = delete;
  FileBodyStream& operator=(const FileBodyStream&) = delete;

  std::uint64_t size() const override { return size_; }
  boost::system::result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

// Answers GET or HEAD below /static. The open and stat run on the blocking
// pool; the answer carries a FileBodyStream that the framing reads on its
// worker thread (and leaves unread for HEAD, using only its size). req and
// rest must stay valid until the coroutine completes (co_await it at once).
// root is a seam for tests; the console always serves kWebRoot.
asio::awaitable<Response> serve_static(const Request& req, std::string_view rest,
                                       std::filesystem::path root = std::filesystem::path(kWebRoot));

}  // namespace console
