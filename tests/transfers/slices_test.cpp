#include "transfers/slices.hpp"

#include "console/request.hpp"
#include "transfers/transfer_fixture.hpp"
#include "vault/sealed.hpp"

#include <gtest/gtest.h>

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
  // A slice: writer id, slice number, then filler bytes that name both; the
  // lengths differ so that a split would misalign everything after it, and
  // reach the body limit, so most take several write() calls.
  auto make_slice = [](int w, int s) {
    std::size_t len = 3 + static_cast<std::size_t>((w * 7919 + s * 104729) % ((2 << 20) - 3));
    std::string b(len, static_cast<char>('A' + w));
    b[0] = static_cast<char>(w);
    b[1] = static_cast<char>(s);
    b[2] = static_cast<char>(len % 251);
    return b;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int s = 0; s < kSlices; ++s) {
        std::string b = make_slice(w, s);
        EXPECT_FALSE(transfers::append_whole(f, bytes_of(b)));
      }
    });
  for (auto& t : writers) t.join();

  const std::string all = read_file(f);
  std::map<std::pair<int, int>, int> seen;
  std::vector<int> next_of(kWriters, 0);
  std::size_t pos = 0;
  while (pos < all.size()) {
    ASSERT_LE(pos + 3, all.size());
    int w = all[pos], s = all[pos + 1];
    ASSERT_TRUE(w >= 0 && w < kWriters && s >= 0 && s < kSlices) << "garbage at " << pos;
    std::string expect = make_slice(w, s);
    ASSERT_EQ(all.compare(pos, expect.size(), expect), 0) << "slice " << w << "/" << s << " split at " << pos;
    // One writer's slices complete one after another, so they land in order.
    EXPECT_EQ(s, next_of[w]++);
    ++seen[{w, s}];
    pos += expect.size();
  }
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kSlices});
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
  testing::internal::CaptureStdout();
  auto res = call(transfers::send_slice, slice_request("name=a+dir", "x"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(out, "❌ File Error: Is a directory\n");

  fs::remove_all(downloads());
  testing::internal::CaptureStdout();
  res = call(transfers::send_slice, slice_request("name=f", ""));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(out, "❌ File Error: No such file or directory\n");
  EXPECT_FALSE(fs::exists(downloads()));  // never created by the route
  EXPECT_FALSE(next_packet(200));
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
