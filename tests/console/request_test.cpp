#include "console/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using console::QueryMap;

struct QueryCase {
  std::string raw;
  QueryMap want;
};

TEST(DecodeQuery, FormDecodingTable) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<QueryCase> cases = {
      {"", {}},
      {"msg=hello", {{"msg", "hello"}}},
      {"msg=hello+world", {{"msg", "hello world"}}},
      {"msg=a%2Bb", {{"msg", "a+b"}}},                       // escaped plus stays a plus
      {"msg=%48%69%21", {{"msg", "Hi!"}}},
      {"msg=%e2%9c%93", {{"msg", "\xE2\x9C\x93"}}},          // lower-case hex, UTF-8 check mark
      {"na+me=v", {{"na me", "v"}}},                         // keys are decoded too
      {"k%3Dx=v", {{"k=x", "v"}}},                           // escaped '=' in a key does not split
      {"a=b=c", {{"a", "b=c"}}},                             // first '=' splits, the rest is value
      {"a==", {{"a", "="}}},
      {"=v", {{"", "v"}}},                                   // empty key is still a pair
      {"flag", {{"flag", ""}}},                              // no '=' → empty value
      {"flag=", {{"flag", ""}}},
      {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},              // empty pairs skipped
      {"a=1&a=2", {{"a", "2"}}},                             // a later duplicate wins
      {"name=x&msg=y&name=z", {{"name", "z"}, {"msg", "y"}}},
      {"m=100%", {{"m", "100%"}}},                           // malformed escapes stay literal
      {"m=%", {{"m", "%"}}},
      {"m=%4", {{"m", "%4"}}},
      {"m=%zz", {{"m", "%zz"}}},
      {"m=%%41", {{"m", "%A"}}},
      {"m=%4%41", {{"m", "%4A"}}},
      {"m=%00", {{"m", std::string("\0", 1)}}},               // NUL survives as a byte
      {"m=%ff", {{"m", fffd}}},                               // invalid UTF-8 → U+FFFD
      {"m=%C3", {{"m", fffd}}},                               // truncated sequence
      {"m=%C3%28", {{"m", fffd + "("}}},                      // broken sequence: next byte kept
      {"m=%C0%80", {{"m", fffd + fffd}}},                     // overlong: one per byte
      {"m=%ED%A0%80", {{"m", fffd + fffd + fffd}}},           // surrogate
      {"m=%F4%90%80%80", {{"m", fffd + fffd + fffd + fffd}}}, // above U+10FFFF
      {"m=%E2%9C", {{"m", fffd}}},                            // maximal subpart → one U+FFFD
      {"m=%F0%9F%98%80", {{"m", "\xF0\x9F\x98\x80"}}},
      {"%FF=1", {{fffd, "1"}}},
      {"m=\xC3\xA9", {{"m", "\xC3\xA9"}}},                    // raw UTF-8 passes through
      {"m=\xFF", {{"m", fffd}}},                              // raw invalid byte too
  };
  for (const auto& c : cases) {
    auto got = console::decode_query(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.want) << "query: " << c.raw;
  }
}

TEST(DecodeQuery, RefusalAnswer) {
  const auto r = console::query_refused({"missing field `name`"});
  EXPECT_EQ(r.status, 400u);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `name`");
}

TEST(PercentDecode, PathSegments) {
  EXPECT_EQ(console::percent_decode("a+b"), "a+b");  // '+' is not a space in a path
  EXPECT_EQ(console::percent_decode("a%20b"), "a b");
  EXPECT_EQ(console::percent_decode("%2e%2E"), "..");
  EXPECT_EQ(console::percent_decode("a%2Fb%5C"), "a/b\\");
  EXPECT_EQ(console::percent_decode("%"), "%");
  EXPECT_EQ(console::percent_decode("%g1x%4"), "%g1x%4");
  EXPECT_EQ(console::percent_decode("%00"), std::string("\0", 1));

  auto ok = console::percent_decode_segment("caf%C3%A9%20menu.pdf");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "caf\xC3\xA9 menu.pdf");
  EXPECT_FALSE(console::percent_decode_segment("bad%FF.bin").has_value());
  EXPECT_FALSE(console::percent_decode_segment("%C3").has_value());
  const auto r = console::path_param_refused(console::percent_decode_segment("%FF").error());
  EXPECT_EQ(r.status, 400u);
  EXPECT_FALSE(r.body.empty());
}

TEST(PlainName, Table) {
  struct Case {
    std::string name;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"report.pdf", true},   {"a b.txt", true},  {"...", true},   {".hidden", true},
      {"..x", true},          {"C:", true},       {"caf\xC3\xA9", true},
      {"", false},            {".", false},       {"..", false},   {"a/b", false},
      {"/etc", false},        {"a\\b", false},    {"..\\x", false}, {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(console::is_plain_name(c.name), c.plain) << c.name;
}

TEST(Utf8, StrictCheckAndLossyDecode) {
  EXPECT_TRUE(console::is_valid_utf8(""));
  EXPECT_TRUE(console::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(console::is_valid_utf8("\xEF\xBB\xBF<h1>\xE2\x82\xAC</h1>"));  // BOM is valid UTF-8
  EXPECT_TRUE(console::is_valid_utf8("\xF4\x8F\xBF\xBF"));                   // U+10FFFF
  for (const char* bad : {"\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xBF\xBF", "\xF8\x88\x80\x80\x80",
                          "\xF4\x90\x80\x80", "ok\xE2\x82"})
    EXPECT_FALSE(console::is_valid_utf8(bad)) << bad;
  // Every lossy result is valid, and valid input comes back unchanged.
  EXPECT_EQ(console::utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(console::utf8_lossy("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(console::is_valid_utf8(console::utf8_lossy("\xF0\x80\x80\x80\xC0\xFF\xE0\xA0")));
}

TEST(Json, CompactWithKeysInAscendingOrder) {
  nlohmann::json v = {{"size", 12}, {"name", "a b.txt"}, {"files", nlohmann::json::array({"x", "y"})},
                      {"nested", {{"z", true}, {"a", nullptr}}}};
  EXPECT_EQ(console::compact_json(v),
            R"({"files":["x","y"],"name":"a b.txt","nested":{"a":null,"z":true},"size":12})");

  const auto r = console::json_answer(v);
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "application/json");
  EXPECT_EQ(r.body, console::compact_json(v));

  // A string that is not UTF-8 cannot be written as JSON: 500 with a reason.
  const auto bad = console::json_answer(nlohmann::json::array({std::string("\xFF")}));
  EXPECT_EQ(bad.status, 500u);
  EXPECT_EQ(bad.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_FALSE(bad.body.empty());
}

}  // namespace
