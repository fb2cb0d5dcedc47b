#include "transfers/slices.hpp"

#include "console/request.hpp"
#include "transfers/transfer_fixture.hpp"
#include "vault/sealed.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <map>
#include <set>
#include <thread>
#include <vector>

using namespace transfers_test;

namespace {

console::Request slice_request(std::string query, std::string body) {
  console::Request req;
  req.method = "POST";
  req.path = "/send_slice";
  req.query = std::move(query);
  req.query_map = console::decode_query(req.query).value();
  req.body = std::move(body);
  return req;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Files anywhere below `dir`.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// While it lives, no file of this process may grow past `bytes`: a write()
// that would is cut short, the next one fails with EFBIG ("File too
// large"), as a full disk fails with ENOSPC. SIGXFSZ is ignored meanwhile
// (it would end the process).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// A slice that names itself: writer, number, its length mod 251, then
// filler. Lengths differ, so a slice split or cut short misaligns
// everything after it.
std::string tagged_slice(int w, int s, std::size_t max_len) {
  std::size_t len = 3 + static_cast<std::size_t>(w * 7919 + s * 104729) % (max_len - 3);
  std::string b(len, static_cast<char>('A' + w));
  b[0] = static_cast<char>(w);
  b[1] = static_cast<char>(s);
  b[2] = static_cast<char>(len % 251);
  return b;
}

// Reads `all` back as whole tagged slices, in file order; fails the test
// at the first byte that does not start one.
std::vector<std::pair<int, int>> parse_slices(const std::string& all, int writers, int slices, std::size_t max_len) {
  std::vector<std::pair<int, int>> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    EXPECT_LE(pos + 3, all.size()) << "a torn slice at the end";
    if (pos + 3 > all.size()) break;
    const int w = all[pos], s = all[pos + 1];
    EXPECT_TRUE(w >= 0 && w < writers && s >= 0 && s < slices) << "garbage at " << pos;
    if (!(w >= 0 && w < writers && s >= 0 && s < slices)) break;
    const std::string expect = tagged_slice(w, s, max_len);
    EXPECT_EQ(all.compare(pos, expect.size(), expect), 0) << "slice " << w << "/" << s << " split at " << pos;
    if (all.compare(pos, expect.size(), expect) != 0) break;
    out.emplace_back(w, s);
    pos += expect.size();
  }
  return out;
}

TEST(SliceName, QueryDecidesTheTargetAndThePlainNameRuleFilters) {
  struct Case {
    std::string query;
    std::string name;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"", "unknown", true},
      {"other=x", "unknown", true},
      {"name=a.bin", "a.bin", true},
      {"name=a&name=b", "b", true},          // the last repeated key counts
      {"name=a+b.txt", "a b.txt", true},     // form data: '+' is a space
      {"name=%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9", true},
      {"name=..%2E", "...", true},           // three dots are a plain name
      {"name=", "", false},
      {"name=.", ".", false},
      {"name=..", "..", false},
      {"name=%2E%2E", "..", false},
      {"name=a%2Fb", "a/b", false},
      {"name=a/b", "a/b", false},
      {"name=a%5Cb", "a\\b", false},
      {"name=a%00b", std::string("a\0b", 3), false},
      {"name=%2Fetc%2Fpasswd", "/etc/passwd", false},
  };
  for (const auto& c : cases) {
    std::string name = transfers::slice_name(console::decode_query(c.query).value());
    EXPECT_EQ(name, c.name) << c.query;
    EXPECT_EQ(console::is_plain_name(name), c.plain) << c.query;
  }
}

class AppendWhole : public TransferFixture {};

TEST_F(AppendWhole, AppendsCreatesAndNeverTruncates) {
  const fs::path f = downloads() / "f";
  EXPECT_FALSE(transfers::append_whole(f, {}));  // empty: creates
  ASSERT_TRUE(fs::exists(f));
  EXPECT_EQ(fs::file_size(f), 0u);
  EXPECT_FALSE(transfers::append_whole(f, bytes_of("ab")));
  EXPECT_FALSE(transfers::append_whole(f, bytes_of("cd")));
  EXPECT_FALSE(transfers::append_whole(f, {}));  // empty: leaves it as it is
  EXPECT_EQ(read_file(f), "abcd");
}

TEST_F(AppendWhole, FailuresNameTheStepWithTheSystemsText) {
  auto missing_dir = transfers::append_whole(root_ / "nowhere" / "f", bytes_of("x"));
  ASSERT_TRUE(missing_dir);
  EXPECT_EQ(missing_dir->step, transfers::AppendFailure::open);
  EXPECT_EQ(missing_dir->reason, "No such file or directory");

  fs::create_directory(downloads() / "dir");
  auto a_dir = transfers::append_whole(downloads() / "dir", bytes_of("x"));
  ASSERT_TRUE(a_dir);
  EXPECT_EQ(a_dir->step, transfers::AppendFailure::open);
  EXPECT_EQ(a_dir->reason, "Is a directory");

  // A device that refuses every byte: the open works, the write fails.
  if (fs::exists("/dev/full")) {
    auto full = transfers::append_whole("/dev/full", bytes_of("x"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->step, transfers::AppendFailure::write);
    EXPECT_EQ(full->reason, "No space left on device");
  }
}

// Many writers append to one file at once: every slice must land whole
// (never split by another) and exactly once.
TEST_F(AppendWhole, ConcurrentWritersEachLandWhole) {
  const fs::path f = downloads() / "shared";
  constexpr int kWriters = 6;
  constexpr int kSlices = 12;
  // Up to the body limit, so most take several write() calls.
  constexpr std::size_t kMaxLen = 2 << 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int s = 0; s < kSlices; ++s) {
        std::string b = tagged_slice(w, s, kMaxLen);
        EXPECT_FALSE(transfers::append_whole(f, bytes_of(b)));
      }
    });
  for (auto& t : writers) t.join();

  std::vector<int> next_of(kWriters, 0);
  std::set<std::pair<int, int>> seen;
  for (auto [w, s] : parse_slices(read_file(f), kWriters, kSlices, kMaxLen)) {
    // One writer's slices complete one after another, so they land in order.
    EXPECT_EQ(s, next_of[w]++);
    seen.insert({w, s});
  }
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kSlices});
}

// A write that fails part way (here past a file-size limit, as on a full
// disk) cuts the file back to its length before that append: what was
// stored still opens, and the client's retry lands where it belongs.
TEST_F(AppendWhole, AFailedAppendLeavesTheFileAsItWas) {
  const fs::path f = downloads() / "f";
  const std::string kept = "stored before";
  struct Case {
    std::size_t slice;
    std::size_t room;  // bytes the limit leaves after `kept`
  };
  const std::vector<Case> cases = {
      {10, 0},               // the first write fails
      {10, 5},               // a short write, then the failure
      {2 << 20, 700 * 1024}, // a whole piece written, the next one short, then the failure
      {2 << 20, 1 << 20},    // the limit falls on a piece boundary
  };
  for (const auto& c : cases) {
    write_file(f, kept);
    const std::string slice(c.slice, 's');
    {
      FileSizeLimit limit(kept.size() + c.room);
      auto failed = transfers::append_whole(f, bytes_of(slice));
      ASSERT_TRUE(failed) << c.slice << "/" << c.room;
      EXPECT_EQ(failed->step, transfers::AppendFailure::write);
      EXPECT_EQ(failed->reason, "File too large");
      EXPECT_EQ(read_file(f), kept) << c.slice << "/" << c.room;
    }
    EXPECT_FALSE(transfers::append_whole(f, bytes_of(slice)));  // the retry, with room again
    EXPECT_EQ(read_file(f), kept + slice);
  }
}

// Writers append to one name while the file hits its limit: the slices
// that fail leave nothing, and every slice answered as stored is there
// whole, once, with nothing between.
TEST_F(AppendWhole, FailuresAmongConcurrentAppendsLeaveOnlyTheStoredSlices) {
  const fs::path f = downloads() / "shared";
  constexpr int kWriters = 4;
  constexpr int kSlices = 10;
  constexpr std::size_t kMaxLen = 1 << 20;
  constexpr std::size_t kLimit = 3 << 20;  // about a third of what is sent
  std::vector<std::vector<bool>> stored(kWriters, std::vector<bool>(kSlices));
  {
    FileSizeLimit limit(kLimit);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int s = 0; s < kSlices; ++s) {
          const std::string b = tagged_slice(w, s, kMaxLen);
          auto failed = transfers::append_whole(f, bytes_of(b));
          stored[w][s] = !failed;
          if (failed) {
            EXPECT_EQ(failed->reason, "File too large");
          }
        }
      });
    for (auto& t : writers) t.join();
  }
  const std::string all = read_file(f);
  EXPECT_LE(all.size(), kLimit);
  std::set<std::pair<int, int>> in_file;
  for (auto ws : parse_slices(all, kWriters, kSlices, kMaxLen)) EXPECT_TRUE(in_file.insert(ws).second) << "twice";
  int failures = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int s = 0; s < kSlices; ++s) {
      EXPECT_EQ(in_file.count({w, s}) == 1, stored[w][s]) << w << "/" << s;
      failures += !stored[w][s];
    }
  EXPECT_GT(failures, 0);
  EXPECT_LT(failures, kWriters * kSlices);
}

// A failed append on a name that did not exist leaves no file; a file
// that existed before (even empty) stays.
TEST_F(AppendWhole, AFailureOnANewNameLeavesNoFile) {
  write_file(downloads() / "empty before", "");
  FileSizeLimit limit(0);
  for (const char* name : {"new", "empty before"}) {
    auto failed = transfers::append_whole(downloads() / name, bytes_of("x"));
    ASSERT_TRUE(failed) << name;
    EXPECT_EQ(failed->step, transfers::AppendFailure::write);
  }
  EXPECT_FALSE(fs::exists(downloads() / "new"));
  ASSERT_TRUE(fs::exists(downloads() / "empty before"));
  EXPECT_EQ(fs::file_size(downloads() / "empty before"), 0u);
  EXPECT_FALSE(transfers::append_whole(downloads() / "new", {}));  // an empty body still creates it
  EXPECT_TRUE(fs::exists(downloads() / "new"));
}

// Two slices race to a new name: the first creates the file and fails, the
// second opens it meanwhile and succeeds. The failed one must not remove
// the file the other's success refers to, whether that one wrote bytes or
// had an empty body. The second starts as soon as the file appears, so it
// usually opens it while the first is still writing.
TEST_F(AppendWhole, ARacingAppendKeepsTheFileAFailedCreatorMade) {
  constexpr std::size_t kLimit = 1 << 20;
  const std::string big(2 << 20, 'a');  // always fails, after writing up to the limit
  FileSizeLimit limit(kLimit);
  for (int i = 0; i < 200; ++i) {
    const fs::path f = downloads() / ("race " + std::to_string(i));
    const std::string second = i % 2 ? std::string(100, 'b') : std::string();
    std::optional<transfers::AppendFailure> first_failed, second_failed;
    std::atomic<bool> first_done{false};
    std::thread first([&] {
      first_failed = transfers::append_whole(f, bytes_of(big));
      first_done = true;
    });
    std::thread other([&] {
      while (!fs::exists(f) && !first_done) std::this_thread::yield();
      second_failed = transfers::append_whole(f, bytes_of(second));
    });
    first.join();
    other.join();
    ASSERT_TRUE(first_failed) << i;
    ASSERT_FALSE(second_failed) << i;
    ASSERT_TRUE(fs::exists(f)) << "removed under a stored slice, round " << i;
    ASSERT_EQ(read_file(f), second) << i;
  }
}

class SendSlice : public TransferFixture {};

TEST_F(SendSlice, LockedStoresTheSliceAndSendsNothing) {
  auto res = call(transfers::send_slice, slice_request("name=a.bin", "ab"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(res.body.empty());
  res = call(transfers::send_slice, slice_request("name=a.bin", "cd"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(read_file(downloads() / "a.bin"), "abcd");
  EXPECT_FALSE(next_packet(300));
}

TEST_F(SendSlice, UnlockedSealsEachSliceIntoOnePacket) {
  unlock(0x42);
  const std::string slices[] = {"", "x", std::string(70'000, 'q'), std::string(2'097'152, '\x7f')};
  std::multiset<std::string> sent, opened;
  std::set<std::string> nonces;
  for (const auto& s : slices) {
    ASSERT_EQ(call(transfers::send_slice, slice_request("", s)).status, 200u);  // no name: "unknown"
    sent.insert(s);
  }
  for (std::size_t i = 0; i < std::size(slices); ++i) {
    auto packet = next_packet();
    ASSERT_TRUE(packet) << "packet " << i << " never came";
    ASSERT_GE(packet->size(), vault::NONCE_LEN + vault::TAG_LEN);
    nonces.insert(std::string(packet->begin(), packet->begin() + vault::NONCE_LEN));
    vault::NonceView nonce(packet->data(), vault::NONCE_LEN);
    auto clear = vault::open_chunk(key_of(0x42), nonce, std::span(*packet).subspan(vault::NONCE_LEN));
    ASSERT_TRUE(clear);
    EXPECT_EQ(packet->size(), clear->size() + 28);
    opened.insert(std::string(clear->begin(), clear->end()));
  }
  EXPECT_EQ(opened, sent);  // in whatever order the sealing tasks finished
  EXPECT_EQ(nonces.size(), std::size(slices));
  EXPECT_FALSE(next_packet(200));
  std::string all;
  for (const auto& s : slices) all += s;
  EXPECT_EQ(read_file(downloads() / "unknown"), all);
}

TEST_F(SendSlice, RefusedNamesTouchNothing) {
  unlock(1);
  const auto before = tree(root_);
  for (std::string q : {"name=", "name=.", "name=..", "name=%2E%2E", "name=a%2Fb", "name=..%2Fescape", "name=a%5Cb",
                        "name=a%00b", "name=%2Ftmp%2Fx"}) {
    EXPECT_EQ(call(transfers::send_slice, slice_request(q, "data")).status, 500u) << q;
  }
  EXPECT_EQ(tree(root_), before);
  EXPECT_FALSE(next_packet(200));
}

TEST_F(SendSlice, FileErrorsAnswer500WithTheLineAndNoPacket) {
  unlock(1);
  fs::create_directory(downloads() / "a dir");
  (void)engine_->printed.out();
  auto res = call(transfers::send_slice, slice_request("name=a+dir", "x"));
  std::string out = engine_->printed.out();
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(out, "❌ File Error: Is a directory\n");

  fs::remove_all(downloads());
  (void)engine_->printed.out();
  res = call(transfers::send_slice, slice_request("name=f", ""));
  out = engine_->printed.out();
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(out, "❌ File Error: No such file or directory\n");
  EXPECT_FALSE(fs::exists(downloads()));  // never created by the route
  EXPECT_FALSE(next_packet(200));
}

TEST_F(SendSlice, WriteErrorsAnswer500WithTheLineAndLeaveTheVaultAsItWas) {
  unlock(1);
  write_file(downloads() / "old", "kept");
  const std::string slice(100'000, 'x');
  {
    FileSizeLimit limit(50'000);
    for (const char* q : {"name=old", "name=new"}) {
      (void)engine_->printed.out();
      auto res = call(transfers::send_slice, slice_request(q, slice));
      EXPECT_EQ(res.status, 500u) << q;
      EXPECT_EQ(engine_->printed.out(), "❌ Write Error: File too large\n") << q;
    }
  }
  EXPECT_EQ(read_file(downloads() / "old"), "kept");
  EXPECT_FALSE(fs::exists(downloads() / "new"));
  EXPECT_FALSE(next_packet(200));
  // The client's retry once there is room again.
  ASSERT_EQ(call(transfers::send_slice, slice_request("name=old", slice)).status, 200u);
  EXPECT_EQ(read_file(downloads() / "old"), "kept" + slice);
}

TEST_F(SendSlice, EmptyBodyCreatesTheFileAndLeavesAnExistingOneAlone) {
  ASSERT_EQ(call(transfers::send_slice, slice_request("name=new", "")).status, 200u);
  EXPECT_TRUE(fs::exists(downloads() / "new"));
  EXPECT_EQ(fs::file_size(downloads() / "new"), 0u);
  write_file(downloads() / "old", "kept");
  ASSERT_EQ(call(transfers::send_slice, slice_request("name=old", "")).status, 200u);
  EXPECT_EQ(read_file(downloads() / "old"), "kept");
}

}  // namespace
