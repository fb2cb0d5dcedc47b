/*
 * Checks how a path is quoted for display, with special characters escaped.
 */
#include "engine/startup.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Startup, WorkingDirectoryIsQuotedAndEscaped) {
  struct Case { std::string path, quoted; };
  const Case cases[] = {
      {"/home/user/node", R"("/home/user/node")"},
      {R"(C:\Users\me)", R"("C:\\Users\\me")"},
      {"/tmp/a\"b", R"("/tmp/a\"b")"},
      {"/tmp/tab\there\nnl", R"("/tmp/tab\there\nnl")"},
      {std::string("/x\x01y", 4), R"("/x\u{1}y")"},
      {"/données/ünï", R"("/données/ünï")"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::quote_path(c.path), c.quoted);
}

}  // namespace
