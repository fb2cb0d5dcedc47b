#include "console/pages.hpp"

#include "console/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace console {

namespace {

// The whole file, or nothing. Only regular files: reading a directory or a
// FIFO named like a page must not yield an empty page or hang the worker.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Response page_answer(const std::filesystem::path& file, std::string_view fallback) {
  auto text = read_whole(file);
  if (!text || !is_valid_utf8(*text)) return Response::html(std::string(fallback));
  return Response::html(std::move(*text));
}

asio::awaitable<Response> serve_index(std::filesystem::path web_root) {
  co_return page_answer(web_root / "index.html", kIndexFallback);
}

asio::awaitable<Response> serve_app(std::filesystem::path web_root) {
  co_return page_answer(web_root / "pages" / "app.html", kAppFallback);
}

Response ping() { return Response::text(200, "pong"); }

// The web root is named before each co_await rather than left to the
// default argument: GCC 12 mishandles temporaries made inside a co_await.
asio::awaitable<Response> index_route(Request, std::shared_ptr<engine::EngineState>) {
  std::filesystem::path root(kWebRoot);
  co_return co_await serve_index(std::move(root));
}

asio::awaitable<Response> app_route(Request, std::shared_ptr<engine::EngineState>) {
  std::filesystem::path root(kWebRoot);
  co_return co_await serve_app(std::move(root));
}

asio::awaitable<Response> static_route(Request req, std::shared_ptr<engine::EngineState>) {
  // req lives in this frame until serve_static is done with the view.
  std::string_view rest = std::string_view(req.path).substr(kStaticPrefix.size());
  std::filesystem::path root(kWebRoot);
  co_return co_await serve_static(req, rest, std::move(root));
}

asio::awaitable<Response> ping_route(Request, std::shared_ptr<engine::EngineState>) { co_return ping(); }

}  // namespace console
