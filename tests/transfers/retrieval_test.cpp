/*
 * Exercises retrieval of a sealed file from the downloads folder, from the name in the request to
 * the last byte of the streamed answer. Requests built here run through the fixture's call(),
 * which gives back a response whose body is either plain text or a stream read piece by piece. The
 * tests fix the order of the checks (file present, engine unlocked, room in the budgets, every tag
 * valid) and what the client gets when each fails. The budget tests share two counters between
 * requests and check that they return to their earlier value once an answer is gone.
 */
#include "transfers/retrieval.hpp"

#include "console/budget.hpp"
#include "console/config.hpp"

#include "transfers/transfer_fixture.hpp"
#include "vault/sealed.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <string>
#include <vector>

using namespace transfers_test;

namespace {

// The name under test travels only in path_name, already decoded; path stays the same for all
// requests, so a handler that took the name from path would look for "x" and fail these tests.
console::Request get_request(std::string decoded_name) {
  console::Request req;
  req.method = "GET";
  req.path = "/get_file/x";
  req.path_name = std::move(decoded_name);
  return req;
}

// The body as the framing reads it: pieces until its size, none empty.
std::string body_of(console::Response& res) {
  // Short answers such as errors have no stream and carry their text in body.
  if (!res.stream) return res.body;
  std::string out(res.stream->size(), '\0');
  for (std::size_t at = 0; at < out.size();) {
    auto n = res.stream->read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + at, out.size() - at));
    // A null result is a failed read. A zero count is treated the same way, since it would leave
    // `at` unchanged and loop forever.
    if (!n || *n == 0) {
      ADD_FAILURE() << "the body ended at " << at << " of " << out.size();
      return out.substr(0, at);
    }
    at += *n;
  }
  return out;
}

std::string header(const console::Response& res, std::string_view name) {
  for (const auto& h : res.headers)
    if (h.name == name) return h.value;
  // A marker instead of an empty string, so that a test can tell a header that is absent from one
  // that is present but empty.
  return "<none>";
}

// A stored sealed file: the clear text cut into 4 MiB chunks, each sealed.
std::string seal_file(const engine::MasterKey& key, std::string_view clear) {
  std::string out;
  std::size_t pos = 0;
  // The loop runs at least once, so an empty clear text still becomes one sealed chunk. A length
  // that is an exact multiple of the chunk size gets no extra empty chunk at the end.
  do {
    // Only the last chunk may be short: 2 * 4194304 + 5 bytes are cut into 4194304, 4194304 and 5.
    // Sealing adds 28 bytes to each, so the stored file has 8388697.
    std::size_t n = std::min(vault::CLEAR_CHUNK_LEN, clear.size() - pos);
    auto nonce = vault::fresh_nonce();
    auto chunk = vault::seal_chunk(key, nonce, std::span(reinterpret_cast<const std::uint8_t*>(clear.data()) + pos, n));
    out.append(chunk->begin(), chunk->end());
    pos += n;
  } while (pos < clear.size());
  return out;
}

TEST(ContentDisposition, NamesThatFitGoInAsTheyAreOthersInTheExtendedForm) {
  struct Case {
    std::string name;
    std::string value;
  };
  // Tabs and bytes from 0x80 up pass unchanged. Any other control byte or DEL becomes '_' in the
  // plain filename, and a second filename* form carries the whole name percent-encoded byte by
  // byte. In the last case ESC gives '_' and %1B, while '[' stays as it is in the first form and
  // is %5B in the second.
  const std::vector<Case> cases = {
      {"a.bin", "attachment; filename=\"a.bin\""},
      {"a b.txt", "attachment; filename=\"a b.txt\""},
      {"\xC3\xA9t\xC3\xA9.txt", "attachment; filename=\"\xC3\xA9t\xC3\xA9.txt\""},
      {"tab\there", "attachment; filename=\"tab\there\""},
      {"q\"uote", "attachment; filename=\"q\"uote\""},  // unchanged, no escaping
      {"a\r\nSet-Cookie: x=1",
       "attachment; filename=\"a__Set-Cookie: x=1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {"line\nfeed", "attachment; filename=\"line_feed\"; filename*=UTF-8''line%0Afeed"},
      {"bell\x07", "attachment; filename=\"bell_\"; filename*=UTF-8''bell%07"},
      {"del\x7f", "attachment; filename=\"del_\"; filename*=UTF-8''del%7F"},
      {"\x1b[31m\xC3\xA9", "attachment; filename=\"_[31m\xC3\xA9\"; filename*=UTF-8''%1B%5B31m%C3%A9"},
  };
  for (const auto& c : cases) {
    std::string v = transfers::content_disposition(c.name);
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(transfers::fits_header_value(v)) << v;
  }
  // Every control byte at every position still gives a value that fits.
  for (int b = 1; b < 0x80; ++b) {
    std::string name = "x" + std::string(1, static_cast<char>(b)) + "y";
    EXPECT_TRUE(transfers::fits_header_value(transfers::content_disposition(name))) << b;
  }
}

class StoredFileTest : public TransferFixture {};

TEST_F(StoredFileTest, OnlyRegularFilesOpen) {
  // The length is given explicitly because a plain literal would end at the NUL; the expected
  // length of 3 counts that byte.
  write_file(downloads() / "f", std::string("a\0b", 3));
  write_file(downloads() / "empty", "");
  fs::create_directory(downloads() / "d");
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so an open that
  // waits would hang the test here rather than fail it.
  ASSERT_EQ(::mkfifo((downloads() / "pipe").c_str(), 0600), 0);  // must not wait for a writer

  EXPECT_EQ(transfers::StoredFile::open(downloads() / "f")->length(), 3u);
  // An empty file does open; length 0 must stay distinct from the refusals below.
  EXPECT_EQ(transfers::StoredFile::open(downloads() / "empty")->length(), 0u);
  EXPECT_FALSE(transfers::StoredFile::open(downloads() / "missing"));
  EXPECT_FALSE(transfers::StoredFile::open(downloads() / "d"));
  EXPECT_FALSE(transfers::StoredFile::open(downloads() / "pipe"));
}

// What a retrieval holds is its chunk buffer, never more than one chunk.
TEST(AnswerMemory, OneChunkAtMost) {
  EXPECT_EQ(transfers::answer_memory(0), 0u);
  EXPECT_EQ(transfers::answer_memory(100), 100u);
  EXPECT_EQ(transfers::answer_memory(vault::SEALED_CHUNK_LEN), vault::SEALED_CHUNK_LEN);
  // The 64-bit type matters: 3 << 30 does not fit in an int. However large the file, the result
  // stops at one sealed chunk.
  EXPECT_EQ(transfers::answer_memory(std::uint64_t{3} << 30), vault::SEALED_CHUNK_LEN);
}

class GetFile : public TransferFixture {};

TEST_F(GetFile, MissingBeforeLockedBeforeDecryption) {
  // The text is longer than the 28 bytes sealing adds, so it is rejected because its tag does not
  // match and not because it is too short.
  write_file(downloads() / "here", "not sealed at all, 28 bytes or more");
  // The first pass runs locked and the second unlocked. A missing file gives 404 in both, which
  // shows that the lock is looked at only after the file has been found.
  for (int unlocked = 0; unlocked < 2; ++unlocked) {
    auto res = call(transfers::get_file, get_request("absent"));
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(body_of(res), "File Not Found");
    EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
    if (!unlocked) {
      res = call(transfers::get_file, get_request("here"));
      EXPECT_EQ(res.status, 401u);
      EXPECT_EQ(body_of(res), "Engine Locked");
      EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
      unlock(7);
    }
  }
  (void)engine_->printed.out();
  auto res = call(transfers::get_file, get_request("here"));
  // The line is already printed before the body is read: tags are checked while the request is
  // handled, early enough to still choose status 500.
  EXPECT_EQ(engine_->printed.out(), "❌ Decryption failed at offset 0\n");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(body_of(res), "Decryption Error");
}

TEST_F(GetFile, RefusedNamesAreMissingFilesAndReadNothingOutside) {
  // These files exist outside downloads(), so a name that climbed out to one of them would be
  // found and answered with something other than 404.
  write_file(root_ / "run" / "secret", "outside");
  write_file(root_ / "secret", "outside");
  unlock(7);
  // The explicit length 7 keeps the trailing NUL in the name. Built from the literal alone it
  // would be plain "secret", and the case would test nothing about NUL bytes.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../secret", "..\\secret", "a/b", std::string("secret\0", 7), "/etc/passwd"}) {
    auto res = call(transfers::get_file, get_request(name));
    EXPECT_EQ(res.status, 404u) << name;
    EXPECT_EQ(body_of(res), "File Not Found");
  }
  // A directory has an acceptable name, so this one is turned down by the open, which takes
  // regular files only.
  fs::create_directory(downloads() / "dir");
  EXPECT_EQ(call(transfers::get_file, get_request("dir")).status, 404u);
}

TEST_F(GetFile, OpensStoredFilesAndReportsTheFailingChunk) {
  const auto key = key_of(9);
  unlock(9);
  std::string clear(2 * vault::CLEAR_CHUNK_LEN + 5, '\0');
  // The pattern repeats every 251 bytes, and 4194304 is not a multiple of 251 (94 are left over).
  // Neighbouring chunks therefore start at different points of the pattern, and a repeated or
  // swapped chunk shows up in the comparison.
  for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<char>(i * 131 % 251);

  struct Case {
    std::string name;
    std::string stored;
    unsigned status;
    std::string body;  // for 200 the clear text
    std::string line;  // stdout
  };
  std::string tampered = seal_file(key, clear);
  // This byte lies in the second chunk. The first one still opens, and the reported offset is
  // where the second starts in the stored file: 4194304 + 28 = 4194332.
  tampered[vault::SEALED_CHUNK_LEN + 100] ^= 1;
  // The sizes 11 and 12 mark a boundary: 11 stray bytes are passed over and give an empty 200,
  // while 12 count as a chunk and fail for want of a tag. A file of 0 bytes has no chunk at all
  // and is also an empty 200.
  const std::vector<Case> cases = {
      {"empty", "", 200, "", ""},
      {"short tail", std::string(11, 'x'), 200, "", ""},
      {"tag too short", std::string(12, 'x'), 500, "Decryption Error", "❌ Decryption failed at offset 0\n"},
      {"few", seal_file(key, "abc"), 200, "abc", ""},
      {"three chunks", seal_file(key, clear), 200, clear, ""},
      {"tampered", tampered, 500, "Decryption Error", "❌ Decryption failed at offset 4194332\n"},
      {"other key", seal_file(key_of(10), "abc"), 500, "Decryption Error", "❌ Decryption failed at offset 0\n"},
      {"bell\x07name", seal_file(key, "ok"), 200, "ok", ""},
  };
  for (const auto& c : cases) {
    write_file(downloads() / c.name, c.stored);
    (void)engine_->printed.out();
    auto res = call(transfers::get_file, get_request(c.name));
    EXPECT_EQ(engine_->printed.out(), c.line) << c.name;
    EXPECT_EQ(res.status, c.status) << c.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 8 MiB each.
    EXPECT_TRUE(body_of(res) == c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(header(res, "content-type"), "application/octet-stream");
      EXPECT_EQ(header(res, "content-disposition"), transfers::content_disposition(c.name));
    } else {
      EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(res, "content-disposition"), "<none>");
    }
  }
}

// The answer is the file as it stood when opened; each chunk is read
// again and opened as it is sent, so a chunk altered after the tags were
// checked (or cut short) ends the body where it starts, none of its bytes
// handed out.
TEST_F(GetFile, SendsTheFileAsOpenedAndStopsAtAChunkAlteredSince) {
  const auto key = key_of(9);
  unlock(9);
  std::string clear(2 * vault::CLEAR_CHUNK_LEN + 5, '\0');
  for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<char>(i * 131 % 251);
  const std::string stored = seal_file(key, clear);

  // The first two changes must not affect the answer; the last two damage the second chunk, so
  // only the first may be delivered.
  enum class Then { appended, deleted, altered, cut };
  for (Then then : {Then::appended, Then::deleted, Then::altered, Then::cut}) {
    SCOPED_TRACE(static_cast<int>(then));
    write_file(downloads() / "f", stored);
    // The call returns with the tags checked and the size settled but no body read yet; every
    // change below falls between that check and the sending.
    auto res = call(transfers::get_file, get_request("f"));
    ASSERT_EQ(res.status, 200u);
    ASSERT_EQ(res.stream->size(), clear.size());
    if (then == Then::appended) {
      // The added chunk is validly sealed under the same key, so only the length noted at opening
      // can keep it out of the body.
      std::ofstream(downloads() / "f", std::ios::binary | std::ios::app) << seal_file(key, "more");
    } else if (then == Then::deleted) {
      // On POSIX systems a removed file stays readable through a descriptor that is already open.
      fs::remove(downloads() / "f");
    } else if (then == Then::cut) {
      // Leaves the first chunk whole and 100 bytes of the second.
      fs::resize_file(downloads() / "f", vault::SEALED_CHUNK_LEN + 100);
    } else {
      // Opening with both in and out keeps the existing content, where out alone would truncate
      // it. The stream closes at the end of this block, so the changed byte is written out before
      // the body is read.
      std::fstream f(downloads() / "f", std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(vault::SEALED_CHUNK_LEN + 100));
      f.put(static_cast<char>(stored[vault::SEALED_CHUNK_LEN + 100] ^ 1));
    }
    if (then == Then::appended || then == Then::deleted) {
      EXPECT_TRUE(body_of(res) == clear);
      continue;
    }
    std::string got(clear.size(), '\0');
    std::size_t at = 0;
    (void)engine_->printed.out();
    for (;;) {
      // Pieces of 100'000 do not divide a chunk evenly, so the end of the first chunk falls in the
      // middle of a requested piece, and the read there has to come back short.
      auto n = res.stream->read(std::span(reinterpret_cast<std::uint8_t*>(got.data()) + at, 100'000));
      if (!n) break;
      ASSERT_GT(*n, 0u);
      at += *n;
    }
    // A cut file is no decryption failure: nothing is printed for it.
    EXPECT_EQ(engine_->printed.out(), then == Then::altered ? "❌ Decryption failed at offset 4194332\n" : "");
    EXPECT_EQ(at, vault::CLEAR_CHUNK_LEN) << "the first chunk, and nothing of the changed one";
    EXPECT_TRUE(got.compare(0, at, clear, 0, at) == 0);
    EXPECT_FALSE(res.stream->read(std::span(reinterpret_cast<std::uint8_t*>(got.data()), 10))) << "it stays broken";
  }
}

// Answer budgets: a connection's and the node's, shared by the scopes of
// the requests made through them.
struct Budgets {
  std::shared_ptr<console::Budget> connection;
  std::shared_ptr<console::Budget> node;

  std::shared_ptr<console::RequestScope> scope(std::chrono::milliseconds wait) const {
    // A new scope for each request keeps cancellation and waiting time separate, while the shared
    // pointers make all requests count against the same two budgets.
    auto s = std::make_shared<console::RequestScope>();
    s->connection_answers = connection;
    s->node_answers = node;
    s->budget_wait = wait;
    return s;
  }
};

class GetFileBudget : public GetFile {
 protected:
  // Tests on this fixture start unlocked with key 9, the one store() seals with. A test that needs
  // a locked engine has to use GetFile instead.
  void SetUp() override {
    GetFile::SetUp();
    unlock(9);
  }

  // A stored file of `clear_size` bytes under the unlocked key; its stored size.
  std::size_t store(const std::string& name, std::size_t clear_size) {
    std::string& clear = clear_[name];
    // One period is built byte by byte and then doubled, which keeps the pattern because every
    // length stays a multiple of 251. For 16 MiB that takes 17 doublings, and resize() trims the
    // excess.
    for (std::size_t i = 0; i < 251; ++i) clear.push_back(static_cast<char>(i * 131 % 251));  // one period
    while (clear.size() < clear_size) clear += clear;
    clear.resize(clear_size);
    const std::string sealed = seal_file(key_of(9), clear);
    write_file(downloads() / name, sealed);
    return sealed.size();
  }

  console::Response get(const std::string& name, std::shared_ptr<console::RequestScope> scope) {
    console::Request req = get_request(name);
    req.scope = std::move(scope);
    return call(transfers::get_file, std::move(req));
  }

  // Runs `f` on the test's io_context after `after`.
  void later(std::chrono::milliseconds after, std::function<void()> f) {
    // The handler holds a reference to its own timer; without it the timer would be destroyed on
    // return, which cancels the wait.
    auto timer = std::make_shared<asio::steady_timer>(io_, after);
    timer->async_wait([timer, f = std::move(f)](boost::system::error_code) { f(); });
  }

  // Clear text by file name, kept for comparison with the bodies that come back.
  std::map<std::string, std::string> clear_;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When its chunk buffer does not fit its connection's or the node's
// budget, the request waits up to budget_wait: then 503 "Server busy", or the
// file once the other holder lets go.
TEST_F(GetFileBudget, WaitsForRoomThenAnswersBusy) {
  // The sealed file has to be larger than one chunk, or the request would ask for less than a full
  // chunk buffer and the sums below would not hold.
  ASSERT_GT(store("f", 5 * 1024 * 1024), vault::SEALED_CHUNK_LEN);
  struct Case {
    std::string name;
    bool node_full;                // else the connection's budget is the full one
    milliseconds freed_after;      // the other holder lets go (0: never)
    milliseconds wait;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"connection full", false, milliseconds(0), milliseconds(80), 503},
      {"node full", true, milliseconds(0), milliseconds(80), 503},
      {"connection freed during the wait", false, milliseconds(40), milliseconds(5000), 200},
      {"node freed during the wait", true, milliseconds(40), milliseconds(5000), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sizes leave the request 28 bytes short: 8 MiB less 4 MiB, or 12 MiB less 8 MiB, leaves
    // 4194304, and the buffer needs 4194332.
    Budgets b{std::make_shared<console::Budget>(8 * 1024 * 1024), std::make_shared<console::Budget>(12 * 1024 * 1024)};
    // The null pointer leaves the other budget uncharged, so only the one under test can make the
    // request wait.
    auto other = std::make_shared<console::Hold>(c.node_full ? nullptr : b.connection, c.node_full ? b.node : nullptr);
    ASSERT_TRUE(other->grow(c.node_full ? 8 * 1024 * 1024 : 4 * 1024 * 1024));
    if (c.freed_after.count()) later(c.freed_after, [other] { other->release(); });

    const auto start = Clock::now();
    auto res = get("f", b.scope(c.wait));
    const auto took = Clock::now() - start;
    EXPECT_EQ(res.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(body_of(res), console::kBusyText);
      EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
      EXPECT_GE(took, c.wait);
      EXPECT_EQ(b.connection->used() + b.node->used(), other->bytes()) << "a refused request holds nothing";
    } else {
      EXPECT_GE(took, c.freed_after);
      EXPECT_LT(took, c.wait) << "admitted as soon as there was room, not at the end of the wait";
      EXPECT_TRUE(body_of(res) == clear_["f"]);
      EXPECT_EQ(b.connection->used(), vault::SEALED_CHUNK_LEN) << "one chunk of the file, not the whole";
      EXPECT_EQ(b.node->used(), vault::SEALED_CHUNK_LEN);
    }
  }
}

// One file larger than both budgets passes when nothing else is held, and
// while its answer lives everything else waits.
TEST_F(GetFileBudget, AFileLargerThanTheBudgetPassesAlone) {
  // 3 MiB sealed is 3145756 bytes, under one chunk, so the whole stored size is charged: about
  // three times what either budget allows.
  const std::size_t big = store("big", 3 * 1024 * 1024);
  store("small", 10);
  Budgets b{std::make_shared<console::Budget>(1024 * 1024), std::make_shared<console::Budget>(1024 * 1024)};

  auto res = get("big", b.scope(milliseconds(30)));
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(b.connection->used(), big);
  EXPECT_EQ(b.node->used(), big);
  // Even the 38 stored bytes of the small file find no room while the large answer is alive.
  EXPECT_EQ(get("small", b.scope(milliseconds(30))).status, 503u);

  // Overwriting the response destroys its stream, and that gives the room back.
  res = console::Response{};
  EXPECT_EQ(b.connection->used(), 0u);
  EXPECT_EQ(b.node->used(), 0u);
  auto small = get("small", b.scope(milliseconds(30)));
  EXPECT_EQ(small.status, 200u);
  EXPECT_EQ(body_of(small), clear_["small"]);
}

// The chunk buffer is held until the answer's body is destroyed (sent or
// dropped by the framing), and every other answer gives it back at once.
TEST_F(GetFileBudget, EveryAnswerGivesTheBudgetBack) {
  const std::size_t stored = store("good", 2 * 1024 * 1024);
  std::string tampered = read_file(downloads() / "good");
  // Byte 100 is in the only chunk, so the check fails after the buffer has been charged.
  tampered[100] ^= 1;
  write_file(downloads() / "tampered", tampered);
  Budgets b{std::make_shared<console::Budget>(64 * 1024 * 1024), std::make_shared<console::Budget>(64 * 1024 * 1024)};

  struct Case {
    std::string name;
    unsigned status;
  };
  for (const Case& c : {Case{"absent", 404}, Case{"tampered", 500}, Case{"good", 200}}) {
    SCOPED_TRACE(c.name);
    (void)engine_->printed.out();
    auto res = get(c.name, b.scope(milliseconds(30)));
    engine_->printed.out();
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(b.connection->used(), stored);
      EXPECT_TRUE(body_of(res) == clear_["good"]);
      EXPECT_EQ(b.node->used(), stored) << "held while the body lives, even once read";
      // Destroying the stream releases the hold; reading it to the end does not.
      res.stream.reset();
    }
    // For the 404 and the 500 the response is still alive here, so their room was given back
    // before the answer was returned.
    EXPECT_EQ(b.connection->used(), 0u);
    EXPECT_EQ(b.node->used(), 0u);
  }
}

TEST_F(GetFile, ALockedEngineGivesTheBudgetBack) {
  // 1000 bytes fit easily into 4096, so the request does not wait for room and the 401 comes from
  // the lock alone.
  write_file(downloads() / "f", std::string(1000, 'x'));
  Budgets b{std::make_shared<console::Budget>(4096), std::make_shared<console::Budget>(4096)};
  console::Request req = get_request("f");
  req.scope = b.scope(milliseconds(30));
  auto res = call(transfers::get_file, std::move(req));
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(b.connection->used() + b.node->used(), 0u);
}

// A cancelled request (its stream reset, its connection gone) stops where it
// is, answers an empty 500 nobody reads, prints nothing, and holds nothing.
TEST_F(GetFileBudget, CancelledRequestsStopAndGiveEverythingBack) {
  const std::size_t stored = store("f", 16 * 1024 * 1024);
  Budgets b{std::make_shared<console::Budget>(stored), std::make_shared<console::Budget>(stored)};
  // The missing content type and empty body tell a dropped request from a decryption failure,
  // which is a 500 too.
  auto expect_dropped = [&](console::Response& res) {
    EXPECT_EQ(res.status, 500u);
    EXPECT_TRUE(body_of(res).empty());
    EXPECT_EQ(header(res, "content-type"), "<none>");
  };

  {
    SCOPED_TRACE("before the request");
    auto scope = b.scope(milliseconds(30));
    scope->cancelled = true;
    (void)engine_->printed.out();
    auto res = get("f", scope);
    EXPECT_EQ(engine_->printed.out(), "");
    expect_dropped(res);
    EXPECT_EQ(b.connection->used() + b.node->used(), 0u);
  }
  {
    SCOPED_TRACE("while it waits for room");
    // Just too much held for its chunk buffer to fit.
    console::Hold other(b.connection, nullptr);
    // Leaves 4194331 bytes free, one fewer than the buffer needs.
    const std::size_t held = stored - vault::SEALED_CHUNK_LEN + 1;
    ASSERT_TRUE(other.grow(held));
    // The wait of 20 s is far above the 10 s limit checked below, so running out the wait cannot
    // pass for a prompt stop.
    auto scope = b.scope(milliseconds(20000));
    later(milliseconds(40), [scope] { scope->cancelled = true; });
    const auto start = Clock::now();
    auto res = get("f", scope);
    EXPECT_LT(Clock::now() - start, milliseconds(10000)) << "it stopped waiting when cancelled";
    expect_dropped(res);
    EXPECT_EQ(b.connection->used(), held);
    EXPECT_EQ(b.node->used(), 0u);
  }
  {
    SCOPED_TRACE("while its tags are checked");
    // Raised as soon as the chunk buffer is held, that is as the check
    // starts; checking 16 MiB takes far longer than that.
    auto scope = b.scope(milliseconds(30));
    // Non-zero use of the node budget is the signal that the buffer is held. The deadline ends the
    // loop even if that never happens, so join() cannot hang.
    std::thread canceller([&b, scope] {
      const auto give_up = Clock::now() + std::chrono::seconds(20);
      while (b.node->used() == 0 && Clock::now() < give_up) std::this_thread::yield();
      scope->cancelled = true;
    });
    (void)engine_->printed.out();
    auto res = get("f", scope);
    // The thread refers to `b` and has to be finished before the counters are judged and `b` goes
    // out of scope.
    canceller.join();
    EXPECT_EQ(engine_->printed.out(), "");
    expect_dropped(res);
    EXPECT_EQ(b.connection->used() + b.node->used(), 0u);
  }
}

}  // namespace
