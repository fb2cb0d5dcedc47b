#include "transfers/retrieval.hpp"

#include "transfers/transfer_fixture.hpp"
#include "vault/sealed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

class ReadWhole : public TransferFixture {};

TEST_F(ReadWhole, OnlyRegularFilesAreRead) {
  write_file(downloads() / "f", std::string("a\0b", 3));
  write_file(downloads() / "empty", "");
  fs::create_directory(downloads() / "d");
  ASSERT_EQ(::mkfifo((downloads() / "pipe").c_str(), 0600), 0);  // must not wait for a writer

  EXPECT_EQ(transfers::read_whole(downloads() / "f"), (transfers::StoredBytes{'a', 0, 'b'}));
  EXPECT_EQ(transfers::read_whole(downloads() / "empty"), transfers::StoredBytes{});
  EXPECT_FALSE(transfers::read_whole(downloads() / "missing"));
  EXPECT_FALSE(transfers::read_whole(downloads() / "d"));
  EXPECT_FALSE(transfers::read_whole(downloads() / "pipe"));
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

}  // namespace
