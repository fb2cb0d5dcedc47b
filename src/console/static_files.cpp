#include "console/static_files.hpp"

#include "console/request.hpp"
#include "runtime/run_blocking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace console {

namespace {

bool is_plain_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // ':' is refused as well: on the systems where a drive letter ("C:") or
  // a stream name ("a.txt:x") means something it would leave the root.
  if (s.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return is_valid_utf8(s);
}

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array kContentTypes{
    Extension{"html", "text/html; charset=utf-8"},
    Extension{"htm", "text/html; charset=utf-8"},
    Extension{"css", "text/css; charset=utf-8"},
    Extension{"js", "text/javascript; charset=utf-8"},
    Extension{"mjs", "text/javascript; charset=utf-8"},
    Extension{"json", "application/json"},
    Extension{"map", "application/json"},
    Extension{"webmanifest", "application/manifest+json"},
    Extension{"txt", "text/plain; charset=utf-8"},
    Extension{"md", "text/markdown; charset=utf-8"},
    Extension{"csv", "text/csv; charset=utf-8"},
    Extension{"xml", "application/xml"},
    Extension{"svg", "image/svg+xml"},
    Extension{"png", "image/png"},
    Extension{"jpg", "image/jpeg"},
    Extension{"jpeg", "image/jpeg"},
    Extension{"gif", "image/gif"},
    Extension{"webp", "image/webp"},
    Extension{"avif", "image/avif"},
    Extension{"ico", "image/x-icon"},
    Extension{"bmp", "image/bmp"},
    Extension{"wasm", "application/wasm"},
    Extension{"woff", "font/woff"},
    Extension{"woff2", "font/woff2"},
    Extension{"ttf", "font/ttf"},
    Extension{"otf", "font/otf"},
    Extension{"pdf", "application/pdf"},
    Extension{"zip", "application/zip"},
    Extension{"mp3", "audio/mpeg"},
    Extension{"wav", "audio/wav"},
    Extension{"ogg", "audio/ogg"},
    Extension{"mp4", "video/mp4"},
    Extension{"webm", "video/webm"},
};

// Owns a file descriptor until released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::optional<std::string> real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool inside(const std::string& real, const std::string& root_real) {
  if (real == root_real) return true;
  if (root_real == "/") return true;
  return real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
         real[root_real.size()] == '/';
}

struct Opened {
  enum class Kind { kNotFound, kRedirect, kFile } kind = Kind::kNotFound;
  Fd fd;
  std::uint64_t size = 0;
  std::string name;  // the name asked for (not a link's target), for the content type
};

// Opens path (already resolved by realpath and checked to be inside the
// root) for reading and describes it. O_NOFOLLOW: the last component was a
// link-free name when realpath saw it and must still be; O_NONBLOCK keeps a
// FIFO from stalling the pool (it is refused below anyway).
Opened open_resolved(const std::string& path, bool directory_form) {
  Opened out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return out;
  if (S_ISDIR(st.st_mode)) {
    out.kind = Opened::Kind::kRedirect;  // the caller decides what a directory yields
    return out;
  }
  if (!S_ISREG(st.st_mode) || directory_form) return out;
  out.kind = Opened::Kind::kFile;
  out.fd = std::move(fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// The file-system half of the service; runs on the blocking pool.
Opened open_static(const std::filesystem::path& root, const StaticPath& target) {
  const auto root_real = real_path(root.string());
  if (!root_real) return {};
  std::string path = *root_real;
  for (const auto& seg : target.segments) path += "/" + seg;
  const auto real = real_path(path);
  if (!real || !inside(*real, *root_real)) return {};

  Opened first = open_resolved(*real, target.directory_form);
  if (first.kind == Opened::Kind::kFile) {
    if (target.segments.empty()) return {};  // the root must be a directory
    first.name = target.segments.back();
  }
  if (first.kind != Opened::Kind::kRedirect) return first;
  if (!target.directory_form) return first;  // a directory without its '/'

  // A directory asked for with '/': its index.html, which may itself be a
  // link and so is checked again.
  const auto index_real = real_path(*real + "/index.html");
  if (!index_real || !inside(*index_real, *root_real)) return {};
  Opened index = open_resolved(*index_real, false);
  if (index.kind != Opened::Kind::kFile) return {};
  index.name = "index.html";
  return index;
}

// Printable ASCII without space: safe to repeat in a Location header.
bool safe_for_location(std::string_view path) {
  return !path.empty() && path.front() == '/' &&
         std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

std::optional<StaticPath> resolve_static_path(std::string_view rest) {
  StaticPath out;
  if (rest.empty()) return out;  // "/static" itself: the root, without '/'
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) {
    out.directory_form = true;
    return out;
  }
  if (rest.back() == '/') {
    out.directory_form = true;
    rest.remove_suffix(1);
  }
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string seg = percent_decode(rest.substr(0, slash));
    if (!is_plain_segment(seg)) return std::nullopt;
    out.segments.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view content_type_for(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "application/octet-stream";
  const std::string_view ext = file_name.substr(dot + 1);
  for (const auto& e : kContentTypes) {
    if (e.ext.size() == ext.size() &&
        std::equal(ext.begin(), ext.end(), e.ext.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return e.type;
  }
  return "application/octet-stream";
}

FileBodyStream::~FileBodyStream() {
  if (fd_ >= 0) ::close(fd_);
}

boost::system::result<std::size_t> FileBodyStream::read(std::span<std::uint8_t> buf) {
  const std::uint64_t left = size_ - offset_;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left, buf.size(), kStaticPiece}));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, buf.data() + got, want - got, static_cast<off_t>(offset_ + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return boost::system::error_code(errno, boost::system::system_category());
    }
    // The file shrank since it was measured: the promised length cannot be
    // kept, so say so rather than end the body early.
    if (n == 0) return boost::system::error_code(EIO, boost::system::system_category());
    got += static_cast<std::size_t>(n);
  }
  offset_ += got;
  return got;
}

asio::awaitable<Response> serve_static(const Request& req, std::string_view rest, std::filesystem::path root) {
  auto target = resolve_static_path(rest);
  if (!target) co_return Response::empty(404);

  // The job captures only a reference to this frame, which outlives the
  // co_await: GCC 12 destroys the captures of a lambda handed through a
  // co_await expression twice, harmless only when they are trivial.
  const std::filesystem::path& root_ref = root;
  const StaticPath& target_ref = *target;
  Opened opened = co_await runtime::run_blocking([&] { return open_static(root_ref, target_ref); });

  switch (opened.kind) {
    case Opened::Kind::kNotFound:
      co_return Response::empty(404);
    case Opened::Kind::kRedirect: {
      if (!safe_for_location(req.path)) co_return Response::empty(404);
      Response r = Response::empty(307);
      r.headers.push_back({"location", req.path + "/"});
      co_return r;
    }
    case Opened::Kind::kFile:
      break;
  }
  Response r = Response::empty(200);
  r.headers.push_back({"content-type", std::string(content_type_for(opened.name))});
  r.stream = std::make_shared<FileBodyStream>(opened.fd.release(), opened.size);
  co_return r;
}

}  // namespace console
