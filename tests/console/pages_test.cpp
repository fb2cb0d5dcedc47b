/*
 * Checks that the index and app pages come back byte for byte from a web folder, and that a fixed
 * fallback text, still with status 200, replaces a page that is missing, not UTF-8, not a regular
 * file or not readable. Each fixture test gets its own temporary folder, puts files there, runs
 * the serving coroutine to its end and compares the whole response. The ping answer is checked
 * without the fixture, as it needs no folder.
 */
#include "console/pages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using console::Response;

// Runs the coroutine on a private io_context until no work is left. An exception is carried out of
// the completion handler and rethrown here, so it fails the calling test; `out` is filled only
// when there was none.
Response run_coro(asio::awaitable<Response> a) {
  asio::io_context io;
  std::optional<Response> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, Response v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The temporary stream closes at the end of its statement, so the bytes are written out before a
// page is requested. An existing file is truncated.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class Pages : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's in `tmpl` itself, so the path is built from it afterwards. The web
  // folder is not created here, which lets a test start without one.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pages-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    web_ = fs::path(tmpl) / "web";
  }
  void TearDown() override { fs::remove_all(web_.parent_path()); }

  Response index() { return run_coro(console::serve_index(web_)); }
  Response app() { return run_coro(console::serve_app(web_)); }

  static void expect_html(const Response& r, const std::string& body) {
    EXPECT_EQ(r.status, 200u);
    // Stops the helper before headers[0] is read from an empty list.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "content-type");
    EXPECT_EQ(r.headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(r.stream);
  }

  fs::path web_;
};

TEST_F(Pages, FallbackTextsAreExact) {
  // The other tests compare against these same constants, so only the lengths here would notice an
  // edited text.
  EXPECT_EQ(console::kIndexFallback.size(), 45u);
  EXPECT_EQ(console::kAppFallback.size(), 49u);
}

TEST_F(Pages, ServesTheFilesAsTheyAre) {
  const std::string page = "\xEF\xBB\xBF<h1>Vault \xE2\x9C\x93</h1>\r\n";  // BOM and CRLF kept
  write_file(web_ / "index.html", page);
  write_file(web_ / "pages/app.html", "<main>app</main>");
  expect_html(index(), page);
  expect_html(app(), "<main>app</main>");
}

TEST_F(Pages, UnreadablePagesBecomeTheFallback) {
  // No web folder at all.
  expect_html(index(), std::string(console::kIndexFallback));
  expect_html(app(), std::string(console::kAppFallback));

  // Not UTF-8.
  write_file(web_ / "index.html", "<h1>caf\xE9</h1>");
  // 0xC3 opens a two-byte sequence, but '<' is no continuation byte.
  write_file(web_ / "pages/app.html", "<h1>\xC3</h1>");
  expect_html(index(), std::string(console::kIndexFallback));
  expect_html(app(), std::string(console::kAppFallback));

  // A directory or a FIFO where the page should be: no empty page, no hang.
  fs::remove(web_ / "index.html");
  fs::create_directories(web_ / "index.html");
  fs::remove(web_ / "pages/app.html");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((web_ / "pages/app.html").c_str(), 0600), 0);
  expect_html(index(), std::string(console::kIndexFallback));
  expect_html(app(), std::string(console::kAppFallback));

  // Unreadable file (skipped as root, who reads everything).
  if (::geteuid() != 0) {
    fs::remove(web_ / "index.html");
    write_file(web_ / "index.html", "<h1>hidden</h1>");
    fs::permissions(web_ / "index.html", fs::perms::none);
    expect_html(index(), std::string(console::kIndexFallback));
  }
}

TEST_F(Pages, EmptyPageIsAnEmptyAnswerNotTheFallback) {
  write_file(web_ / "index.html", "");
  write_file(web_ / "pages/app.html", "");
  expect_html(index(), "");
  expect_html(app(), "");
}

TEST_F(Pages, EveryRequestReadsTheFileAnew) {
  write_file(web_ / "pages/app.html", "<p>one</p>");
  expect_html(app(), "<p>one</p>");
  // The new length differs too, so a remembered size would show as well as remembered content.
  write_file(web_ / "pages/app.html", "<p>two, longer</p>");
  expect_html(app(), "<p>two, longer</p>");
  fs::remove(web_ / "pages/app.html");
  expect_html(app(), std::string(console::kAppFallback));
}

TEST_F(Pages, LargePageArrivesWhole) {
  // Each line carries its own offset, so a lost, repeated or swapped block changes the text.
  std::string big;
  while (big.size() < 300000) big += "<p>line " + std::to_string(big.size()) + "</p>\n";
  write_file(web_ / "index.html", big);
  expect_html(index(), big);
}

TEST(Ping, AnswersPong) {
  const Response r = console::ping();
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "pong");
}

}  // namespace
