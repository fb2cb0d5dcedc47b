/*
 * Checks static file serving at two levels: path resolution and content types as plain functions
 * of strings, then whole answers from a temporary directory tree. The fixture builds a new tree
 * for each test, and get() runs the handler's coroutine to its end and hands back the answer. The
 * body is a stream that drain() reads afterwards, so a test can change the disk between the two
 * calls and see what the stream is bound to. Links out of the root lead to a file that exists,
 * which makes a 404 there a refusal and not a mere miss.
 */
#include "console/static_files.hpp"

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
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using console::Response;
using console::StaticPath;

// ---- the pure resolver -------------------------------------------------

TEST(ResolveStaticPath, AcceptsPlainSegments) {
  // The expected segments are in decoded form: "/a%20b/c.txt" gives {"a b", "c.txt"}. Both "" and
  // "/" give no segments and differ only in directory_form, which is what separates a redirect
  // from an index lookup in the tests further down.
  struct Case {
    std::string rest;
    std::vector<std::string> segments;
    bool directory_form;
  };
  const std::vector<Case> cases = {
      {"", {}, false},
      {"/", {}, true},
      {"/index.html", {"index.html"}, false},
      {"/pages/app.html", {"pages", "app.html"}, false},
      {"/pages/", {"pages"}, true},
      {"/static/x.js", {"static", "x.js"}, false},
      {"/a%20b/c.txt", {"a b", "c.txt"}, false},
      {"/a+b.txt", {"a+b.txt"}, false},       // '+' is not a space in a path
      {"/...", {"..."}, false},
      {"/.well-known/x", {".well-known", "x"}, false},
      {"/100%", {"100%"}, false},             // malformed escape kept as written
      {"/caf%C3%A9.txt", {"caf\xC3\xA9.txt"}, false},
  };
  for (const auto& c : cases) {
    auto got = console::resolve_static_path(c.rest);
    // Stops the test here on a refusal, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.rest;
    EXPECT_EQ(got->segments, c.segments) << c.rest;
    EXPECT_EQ(got->directory_form, c.directory_form) << c.rest;
  }
}

// The refusal goes by the text of the path, not by where it would end up: "/pages/.." would stay
// inside the root and is refused all the same. Only whole dot segments count, so "/..." is
// accepted in the table above while "/.." fails here.
TEST(ResolveStaticPath, RefusesEverythingThatCouldLeaveTheRoot) {
  // The rows are C strings, so a NUL can appear only in its escaped form; a raw one would cut the
  // row short.
  for (const char* rest : {
           "/..", "/../", "/../etc/passwd", "/pages/../../x", "/pages/..",
           "/%2e%2e/x", "/%2E%2E/x", "/.%2e/x", "/%2e./x",
           "/%2E%2E%2Fetc%2Fpasswd", "/..%2fetc", "/..%2F", "/pages%2F..%2F..%2Fx",
           "/..%5c..%5cwindows", "/%5cetc", "/a%5Cb",
           "//etc/passwd", "///", "/a//b", "/a/b//",
           "/a%00.txt", "/%00", "/index.html%00.png",
           "/C:", "/C:/Windows", "/c%3A%5Cwindows", "/C%3a", "/a.txt:stream", "/a%3a%3a$DATA",
           "/.", "/./", "/./index.html", "/pages/.", "/%2e/index.html", "/%2E",
           "/%FF", "/%C3", "/a\xFF",
           "x", "index.html", "..", "%2f",  // not below the prefix at all
       })
    EXPECT_FALSE(console::resolve_static_path(rest).has_value()) << rest;
}

// The last extension decides, whatever its case: "m.js.map" is typed by "map", not "js". A name
// with nothing after its last dot, or with only a leading dot, gets the octet-stream fallback.
TEST(ContentType, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"}, {"A.HTM", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},       {"m.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},                 {"i.PNG", "image/png"},
      {"i.jpg", "image/jpeg"},                    {"i.jpeg", "image/jpeg"},
      {"i.gif", "image/gif"},                     {"i.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},            {"r.txt", "text/plain; charset=utf-8"},
      {"w.wasm", "application/wasm"},             {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},                  {"m.js.map", "application/json"},
      {"d.pdf", "application/pdf"},               {"v.mp4", "video/mp4"},
      {"archive.tar.gz", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},  {".hidden", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(console::content_type_for(name), type) << name;
}

// ---- against a real directory tree -------------------------------------

// Runs one awaitable to completion on a fresh io_context.
template <class T>
T run_coro(asio::awaitable<T> a) {
  asio::io_context io;
  // When the coroutine throws, the handler still receives a T, but only a default-made one, so out
  // is filled only without an exception.
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  // Returns once the coroutine has finished and its handler has run. The handler writes to these
  // locals by reference, so they must not be read or go away before that.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Compares names exactly, case included, and returns the first match. A missing header and an
// empty one look the same to the caller.
std::string header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return {};
}

// Reads until a read returns 0, the end mark. If given, pieces collects the size of each read,
// which shows how the stream splits the body.
std::string drain(console::BodyStream& s, std::size_t buf_size = 1 << 20,
                  std::vector<std::size_t>* pieces = nullptr) {
  std::string out;
  std::vector<std::uint8_t> buf(buf_size);
  while (true) {
    auto n = s.read(buf);
    // Throws instead of returning what was read so far, so a failed read cannot pass for a short
    // body.
    if (!n) throw std::runtime_error("read failed: " + n.error().message());
    if (*n == 0) break;
    if (pieces) pieces->push_back(*n);
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// An existing file is truncated and rewritten in place, not replaced, so a descriptor already open
// on it sees the new content. The temporary stream closes at the end of the statement, so the
// bytes are written before the function returns.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The shift keeps neighbouring pieces different. The product alone repeats every 256 bytes, so
// byte 0 and byte 65536 would both be 0; with the shift the second becomes 128, and a piece sent
// twice or swapped with its neighbour shows up.
std::string big_content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, and
    // base_ can be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "static-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "web";
    write_file(base_ / "secret.txt", "outside the root");
    write_file(root_ / "index.html", "<h1>root index</h1>");
    write_file(root_ / "pages/app.html", "<h1>app</h1>");
    write_file(root_ / "pages/index.html", "<h1>pages index</h1>");
    write_file(root_ / "a b/c.txt", "spaced");
    write_file(root_ / "static/x.js", "let x = 1;");
    write_file(root_ / "big.bin", big_content(3 * console::kStaticPiece + 3392));
    write_file(root_ / "empty.txt", "");
    fs::create_directories(root_ / "noindex");
    // Relative link targets start from the link's own directory: "../secret.txt" in the root and
    // "../../secret.txt" in evil both reach the file beside the root.
    fs::create_symlink("pages/app.html", root_ / "inside_link.html");
    fs::create_symlink("../secret.txt", root_ / "outside_link.txt");
    fs::create_symlink("..", root_ / "up");
    fs::create_directories(root_ / "evil");
    fs::create_symlink("../../secret.txt", root_ / "evil/index.html");
    // A plain blocking open of a FIFO for reading waits for a writer, so a handler that opened
    // this one that way would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  }
  // remove_all deletes links themselves without following them, so the "up" link back to base_
  // does no harm.
  void TearDown() override { fs::remove_all(base_); }

  // The handler gets the full path in the request and, separately, the part below the prefix,
  // still escaped. req outlives the coroutine because run_coro returns only when it is done.
  Response get(const std::string& rest, std::string method = "GET") {
    console::Request req;
    req.method = std::move(method);
    req.path = "/static" + rest;
    return run_coro(console::serve_static(req, rest, root_));
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(StaticFiles, ServesFilesWithTypeAndLength) {
  struct Case {
    std::string rest;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", "<h1>root index</h1>", "text/html; charset=utf-8"},
      {"/index.html", "<h1>root index</h1>", "text/html; charset=utf-8"},
      {"/pages/app.html", "<h1>app</h1>", "text/html; charset=utf-8"},
      {"/pages/", "<h1>pages index</h1>", "text/html; charset=utf-8"},
      {"/a%20b/c.txt", "spaced", "text/plain; charset=utf-8"},
      {"/static/x.js", "let x = 1;", "text/javascript; charset=utf-8"},
      {"/empty.txt", "", "text/plain; charset=utf-8"},
      // A link that stays inside the root is followed; the type follows the
      // name asked for.
      {"/inside_link.html", "<h1>app</h1>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.rest);
    ASSERT_EQ(r.status, 200u) << c.rest;
    EXPECT_EQ(header(r, "content-type"), c.type) << c.rest;
    // An empty file has a stream too, of size 0.
    ASSERT_TRUE(r.stream) << c.rest;
    EXPECT_EQ(r.stream->size(), c.body.size()) << c.rest;
    EXPECT_EQ(drain(*r.stream), c.body) << c.rest;
  }
}

// Refused and missing names get the same bare 404, so the answer does not tell which it was.
// "/pages/app.html/" asks for a file in directory form, and "/evil/" has an index that is a link
// out of the root.
TEST_F(StaticFiles, NamesNothingOutsideOrMissing) {
  for (const char* rest : {
           "/missing.txt", "/pages/missing.html", "/noindex/", "/pages/app.html/",
           "/outside_link.txt", "/up/secret.txt", "/up/", "/evil/", "/pipe.txt",
           "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt",
           "/..%5csecret.txt", "//etc/passwd", "/index.html%00", "/C:/secret.txt", "/./index.html",
       }) {
    const Response r = get(rest);
    EXPECT_EQ(r.status, 404u) << rest;
    EXPECT_TRUE(r.body.empty()) << rest;
    EXPECT_FALSE(r.stream) << rest;
    EXPECT_TRUE(r.headers.empty()) << rest;
  }
}

TEST_F(StaticFiles, MissingRootIsNotFound) {
  fs::remove_all(root_);
  EXPECT_EQ(get("/").status, 404u);
  EXPECT_EQ(get("/index.html").status, 404u);
}

TEST_F(StaticFiles, DirectoryWithoutSlashRedirectsToSlashForm) {
  // The location is built from the path as it was sent: "/a%20b" keeps its escape and only gains
  // the slash.
  for (const auto& [rest, location] : std::vector<std::pair<std::string, std::string>>{
           {"", "/static/"}, {"/pages", "/static/pages/"}, {"/a%20b", "/static/a%20b/"}}) {
    const Response r = get(rest);
    EXPECT_EQ(r.status, 307u) << rest;
    EXPECT_EQ(header(r, "location"), location) << rest;
    EXPECT_FALSE(r.stream);
  }
}

// The answer to HEAD still carries the stream, whose size gives the length; the handler does not
// drop the body itself.
TEST_F(StaticFiles, HeadAnswersLikeGet) {
  const Response r = get("/pages/app.html", "HEAD");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.stream->size(), std::string("<h1>app</h1>").size());
}

TEST_F(StaticFiles, BodyComesInPiecesThatReassembleTheFile) {
  const std::string want = big_content(3 * console::kStaticPiece + 3392);
  const Response r = get("/big.bin");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "content-type"), "application/octet-stream");
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.stream->size(), want.size());
  std::vector<std::size_t> pieces;
  // The buffer could take all 200000 bytes at once, so the 65536 limit on a read comes from the
  // stream.
  EXPECT_EQ(drain(*r.stream, 1 << 20, &pieces), want);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));

  // A smaller buffer from the framing only makes the pieces smaller.
  const Response small = get("/big.bin");
  EXPECT_EQ(drain(*small.stream, 1000), want);
}

TEST_F(StaticFiles, NeverSendsMoreOrLessThanTheMeasuredLength) {
  // Grows after open: the body still stops at the length announced.
  const Response grown = get("/a%20b/c.txt");
  ASSERT_TRUE(grown.stream);
  // Rewrites the open file itself. Its first six bytes stay "spaced", and six is the length
  // measured at the request.
  write_file(root_ / "a b/c.txt", "spaced and then some more");
  EXPECT_EQ(drain(*grown.stream), "spaced");

  // Shrinks after open: a read error, never a silently short body.
  const Response shrunk = get("/big.bin");
  ASSERT_TRUE(shrunk.stream);
  fs::resize_file(root_ / "big.bin", 10);
  std::vector<std::uint8_t> buf(1 << 20);
  auto first = shrunk.stream->read(buf);
  // Ten bytes are still there to read, yet the first read fails instead of handing them over.
  EXPECT_FALSE(first.has_value());
}

TEST_F(StaticFiles, FileIsReadFromTheDescriptorOpenedAtRequestTime) {
  // Replacing the file after the answer was made does not change the body:
  // the stream reads the file that was resolved inside the root.
  const Response r = get("/pages/app.html");
  ASSERT_TRUE(r.stream);
  // Removing the name leaves the open file alive behind its descriptor. The link made next is a
  // new entry under the old name, and only the later request meets it.
  fs::remove(root_ / "pages/app.html");
  fs::create_symlink("../../secret.txt", root_ / "pages/app.html");
  EXPECT_EQ(drain(*r.stream), "<h1>app</h1>");
  EXPECT_EQ(get("/pages/app.html").status, 404u);
}

}  // namespace
