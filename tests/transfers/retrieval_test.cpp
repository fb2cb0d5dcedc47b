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
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <string>
#include <vector>

using namespace transfers_test;

namespace {

console::Request get_request(std::string decoded_name) {
  console::Request req;
  req.method = "GET";
  req.path = "/get_file/x";
  req.path_name = std::move(decoded_name);
  return req;
}

std::string body_of(console::Response& res) {
  if (!res.stream) return res.body;
  std::string out(res.stream->size(), '\0');
  auto n = res.stream->read(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  EXPECT_TRUE(n && *n == out.size());
  return out;
}

std::string header(const console::Response& res, std::string_view name) {
  for (const auto& h : res.headers)
    if (h.name == name) return h.value;
  return "<none>";
}

// A stored sealed file: the clear text cut into 4 MiB chunks, each sealed.
std::string seal_file(const engine::MasterKey& key, std::string_view clear) {
  std::string out;
  std::size_t pos = 0;
  do {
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

class ReadStored : public TransferFixture {};

using End = transfers::StoredRead::End;

TEST_F(ReadStored, OnlyRegularFilesAreRead) {
  write_file(downloads() / "f", std::string("a\0b", 3));
  write_file(downloads() / "empty", "");
  fs::create_directory(downloads() / "d");
  ASSERT_EQ(::mkfifo((downloads() / "pipe").c_str(), 0600), 0);  // must not wait for a writer

  auto read = [](const fs::path& p) {
    console::Hold unbounded;
    return transfers::read_stored(p, unbounded);
  };
  EXPECT_EQ(read(downloads() / "f").bytes, (transfers::StoredBytes{'a', 0, 'b'}));
  EXPECT_EQ(read(downloads() / "f").end, End::read);
  EXPECT_EQ(read(downloads() / "empty").end, End::read);
  EXPECT_EQ(read(downloads() / "empty").bytes, transfers::StoredBytes{});
  EXPECT_EQ(read(downloads() / "missing").end, End::unreadable);
  EXPECT_EQ(read(downloads() / "d").end, End::unreadable);
  EXPECT_EQ(read(downloads() / "pipe").end, End::unreadable);
}

// The measured length is held before anything is read; what is already
// held (a second attempt) bounds a file that grew meanwhile to what the
// budget still allows.
TEST_F(ReadStored, HoldsTheLengthBeforeReading) {
  const std::string twenty(20, 'z');
  write_file(downloads() / "f", twenty);
  struct Case {
    std::string name;
    std::size_t limit;
    std::size_t other;    // held by someone else
    std::size_t already;  // held by this reader before it reads
    End end;
    std::size_t bytes;    // read (and held, when read)
  };
  const std::vector<Case> cases = {
      {"fits", 100, 50, 0, End::read, 20},
      {"does not fit: nothing read", 100, 90, 0, End::busy, 0},
      {"larger than the whole budget, alone", 10, 0, 0, End::read, 20},
      {"grew since measured, room to grow", 100, 50, 6, End::read, 20},
      {"grew since measured, no room: read as far as held", 100, 90, 6, End::read, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<console::Budget>(c.limit);
    console::Hold other(budget, nullptr);
    ASSERT_TRUE(other.grow(c.other));
    console::Hold hold(budget, nullptr);
    ASSERT_TRUE(hold.grow(c.already));
    const auto r = transfers::read_stored(downloads() / "f", hold);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.size, 20u);
    EXPECT_EQ(r.bytes.size(), c.bytes);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), twenty.begin()));
    EXPECT_EQ(hold.bytes(), c.end == End::read ? c.bytes : c.already);
    EXPECT_EQ(budget->used(), c.other + hold.bytes());
  }
}

// Asked before every piece: a cancelled read stops at the next one.
TEST_F(ReadStored, CancelledStopsBeforeTheNextPiece) {
  write_file(downloads() / "f", std::string(9 * 1024 * 1024, 'q'));  // three pieces
  for (int cancel_at : {1, 2, 3, 0}) {
    SCOPED_TRACE(cancel_at);
    int calls = 0;
    const std::function<bool()> cancelled = [&] { return ++calls == cancel_at; };
    console::Hold hold;
    const auto r = transfers::read_stored(downloads() / "f", hold, cancelled);
    if (cancel_at == 0) {
      EXPECT_EQ(r.end, End::read);
      EXPECT_EQ(r.bytes.size(), 9u * 1024 * 1024);
    } else {
      EXPECT_EQ(r.end, End::cancelled);
      EXPECT_TRUE(r.bytes.empty());
      EXPECT_EQ(calls, cancel_at);
    }
  }
}

class GetFile : public TransferFixture {};

TEST_F(GetFile, MissingBeforeLockedBeforeDecryption) {
  write_file(downloads() / "here", "not sealed at all, 28 bytes or more");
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
  testing::internal::CaptureStdout();
  auto res = call(transfers::get_file, get_request("here"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "❌ Decryption failed at offset 0\n");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(body_of(res), "Decryption Error");
}

TEST_F(GetFile, RefusedNamesAreMissingFilesAndReadNothingOutside) {
  write_file(root_ / "run" / "secret", "outside");
  write_file(root_ / "secret", "outside");
  unlock(7);
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../secret", "..\\secret", "a/b", std::string("secret\0", 7), "/etc/passwd"}) {
    auto res = call(transfers::get_file, get_request(name));
    EXPECT_EQ(res.status, 404u) << name;
    EXPECT_EQ(body_of(res), "File Not Found");
  }
  fs::create_directory(downloads() / "dir");
  EXPECT_EQ(call(transfers::get_file, get_request("dir")).status, 404u);
}

TEST_F(GetFile, OpensStoredFilesAndReportsTheFailingChunk) {
  const auto key = key_of(9);
  unlock(9);
  std::string clear(2 * vault::CLEAR_CHUNK_LEN + 5, '\0');
  for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<char>(i * 131 % 251);

  struct Case {
    std::string name;
    std::string stored;
    unsigned status;
    std::string body;  // for 200 the clear text
    std::string line;  // stdout
  };
  std::string tampered = seal_file(key, clear);
  tampered[vault::SEALED_CHUNK_LEN + 100] ^= 1;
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
    testing::internal::CaptureStdout();
    auto res = call(transfers::get_file, get_request(c.name));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.name;
    EXPECT_EQ(res.status, c.status) << c.name;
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

// Answer budgets: a connection's and the node's, shared by the scopes of
// the requests made through them.
struct Budgets {
  std::shared_ptr<console::Budget> connection;
  std::shared_ptr<console::Budget> node;

  std::shared_ptr<console::RequestScope> scope(std::chrono::milliseconds wait) const {
    auto s = std::make_shared<console::RequestScope>();
    s->connection_answers = connection;
    s->node_answers = node;
    s->budget_wait = wait;
    return s;
  }
};

class GetFileBudget : public GetFile {
 protected:
  void SetUp() override {
    GetFile::SetUp();
    unlock(9);
  }

  // A stored file of `clear_size` bytes under the unlocked key; its stored size.
  std::size_t store(const std::string& name, std::size_t clear_size) {
    std::string& clear = clear_[name];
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
    auto timer = std::make_shared<asio::steady_timer>(io_, after);
    timer->async_wait([timer, f = std::move(f)](boost::system::error_code) { f(); });
  }

  std::map<std::string, std::string> clear_;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When the file's stored size does not fit its connection's or the node's
// budget, the request waits up to budget_wait: then 503 "Server busy", or the
// file once the other holder lets go.
TEST_F(GetFileBudget, WaitsForRoomThenAnswersBusy) {
  const std::size_t stored = store("f", 5 * 1024 * 1024);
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
    Budgets b{std::make_shared<console::Budget>(8 * 1024 * 1024), std::make_shared<console::Budget>(12 * 1024 * 1024)};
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
      EXPECT_EQ(b.connection->used(), stored);
      EXPECT_EQ(b.node->used(), stored);
    }
  }
}

// One file larger than both budgets passes when nothing else is held, and
// while its answer lives everything else waits.
TEST_F(GetFileBudget, AFileLargerThanTheBudgetPassesAlone) {
  const std::size_t big = store("big", 3 * 1024 * 1024);
  store("small", 10);
  Budgets b{std::make_shared<console::Budget>(1024 * 1024), std::make_shared<console::Budget>(1024 * 1024)};

  auto res = get("big", b.scope(milliseconds(30)));
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(b.connection->used(), big);
  EXPECT_EQ(b.node->used(), big);
  EXPECT_EQ(get("small", b.scope(milliseconds(30))).status, 503u);

  res = console::Response{};
  EXPECT_EQ(b.connection->used(), 0u);
  EXPECT_EQ(b.node->used(), 0u);
  auto small = get("small", b.scope(milliseconds(30)));
  EXPECT_EQ(small.status, 200u);
  EXPECT_EQ(body_of(small), clear_["small"]);
}

// The file's size is held until the answer's body is destroyed (sent or
// dropped by the framing), and every other answer gives it back at once.
TEST_F(GetFileBudget, EveryAnswerGivesTheBudgetBack) {
  const std::size_t stored = store("good", 2 * 1024 * 1024);
  std::string tampered = read_file(downloads() / "good");
  tampered[100] ^= 1;
  write_file(downloads() / "tampered", tampered);
  Budgets b{std::make_shared<console::Budget>(64 * 1024 * 1024), std::make_shared<console::Budget>(64 * 1024 * 1024)};

  struct Case {
    std::string name;
    unsigned status;
  };
  for (const Case& c : {Case{"absent", 404}, Case{"tampered", 500}, Case{"good", 200}}) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto res = get(c.name, b.scope(milliseconds(30)));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(b.connection->used(), stored);
      EXPECT_TRUE(body_of(res) == clear_["good"]);
      EXPECT_EQ(b.node->used(), stored) << "held while the body lives, even once read";
      res.stream.reset();
    }
    EXPECT_EQ(b.connection->used(), 0u);
    EXPECT_EQ(b.node->used(), 0u);
  }
}

TEST_F(GetFile, ALockedEngineGivesTheBudgetBack) {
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
  auto expect_dropped = [&](console::Response& res) {
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(body_of(res), "");
    EXPECT_EQ(header(res, "content-type"), "<none>");
  };

  {
    SCOPED_TRACE("before the request");
    auto scope = b.scope(milliseconds(30));
    scope->cancelled = true;
    testing::internal::CaptureStdout();
    auto res = get("f", scope);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expect_dropped(res);
    EXPECT_EQ(b.connection->used() + b.node->used(), 0u);
  }
  {
    SCOPED_TRACE("while it waits for room");
    console::Hold other(b.connection, nullptr);
    ASSERT_TRUE(other.grow(1));
    auto scope = b.scope(milliseconds(20000));
    later(milliseconds(40), [scope] { scope->cancelled = true; });
    const auto start = Clock::now();
    auto res = get("f", scope);
    EXPECT_LT(Clock::now() - start, milliseconds(10000)) << "it stopped waiting when cancelled";
    expect_dropped(res);
    EXPECT_EQ(b.connection->used(), 1u);
    EXPECT_EQ(b.node->used(), 0u);
  }
  {
    SCOPED_TRACE("while it reads or opens");
    // Raised as soon as the file is held, that is as its reading starts;
    // reading and opening 16 MiB take far longer than that.
    auto scope = b.scope(milliseconds(30));
    std::thread canceller([&b, scope] {
      const auto give_up = Clock::now() + std::chrono::seconds(20);
      while (b.node->used() == 0 && Clock::now() < give_up) std::this_thread::yield();
      scope->cancelled = true;
    });
    testing::internal::CaptureStdout();
    auto res = get("f", scope);
    canceller.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expect_dropped(res);
    EXPECT_EQ(b.connection->used() + b.node->used(), 0u);
  }
}

}  // namespace
