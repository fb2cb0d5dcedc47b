/*
 * Runs the vault's listing, JSON, delete and size calls against real files, links and directories
 * on disk. Tests fill a fresh vault, call into it and compare the results, and after deletions
 * also what is left on disk. Files placed beside the vault act as tripwires: a name that climbs
 * out of it would delete or measure one of them.
 */
#include "console/progress.hpp"
#include "console/vault_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using console::VaultEntry;

// A scratch tree: <root>/downloads is the vault, <root>/outside holds what
// no vault call may reach.
class VaultDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's trees; remove_all clears
    // what a killed run with the same name left behind.
    root_ = fs::temp_directory_path() / ("tavrin-vault-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(vault());
    fs::create_directories(root_ / "outside");
    write(root_ / "outside" / "secret", "outside the vault");
    write(root_ / "x", "beside the vault");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path vault() const { return root_ / "downloads"; }
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The vault itself is checked too, because names such as "" and "." resolve to the directory and
  // not to a file in it.
  void outside_is_intact() const {
    EXPECT_TRUE(fs::exists(root_ / "outside" / "secret"));
    EXPECT_TRUE(fs::exists(root_ / "x"));
    EXPECT_TRUE(fs::exists(vault()));
  }

  fs::path root_;
};

std::vector<std::string> names(const std::vector<VaultEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

TEST_F(VaultDir, ListsPlainFilesInByteOrderWithoutDirectoriesOrLinks) {
  for (const char* n : {"b", "a", "ab", "B", ".hidden", "\xC3\xA9t\xC3\xA9", "~"}) write(vault() / n, "1");
  write(vault() / "empty", "");
  write(vault() / "twelve.txt", "123456789012");
  fs::create_directory(vault() / "sub");
  write(vault() / "sub" / "inner", "never listed");
  fs::create_directory(vault() / "empty-dir");
  fs::create_symlink(root_ / "outside" / "secret", vault() / "link-out");
  fs::create_symlink(vault() / "a", vault() / "link-in");
  fs::create_symlink(root_ / "nowhere", vault() / "dangling");
  fs::create_directory_symlink(root_ / "outside", vault() / "link-dir");
  // Nothing writes to this pipe, so a listing that opened its entries to measure them would block
  // here.
  ASSERT_EQ(::mkfifo((vault() / "fifo").c_str(), 0600), 0);

  const auto got = console::list_vault_dir(vault());
  // Bytes compare as unsigned: "." is 0x2E, "B" 0x42, "a" 0x61, "~" 0x7E, and 0xC3 comes last,
  // where a signed comparison would put it first. The pipe is listed, but no link is, not even the
  // one to a file in the vault.
  EXPECT_EQ(names(got), (std::vector<std::string>{".hidden", "B", "a", "ab", "b", "empty", "fifo", "twelve.txt", "~",
                                                  "\xC3\xA9t\xC3\xA9"}));
  for (const auto& e : got) {
    if (e.name == "empty" || e.name == "fifo") {
      EXPECT_EQ(e.size, 0u);
      EXPECT_EQ(e.status(), "syncing");
    } else if (e.name == "twelve.txt") {
      EXPECT_EQ(e.size, 12u);
      EXPECT_EQ(e.status(), "ready");
    } else {
      EXPECT_EQ(e.size, 1u) << e.name;
      EXPECT_EQ(e.status(), "ready");
    }
  }
}

TEST_F(VaultDir, NamesThatAreNotUtf8AreReplacedAndEscapedInJson) {
  // The byte 0xFF never occurs in UTF-8, so the JSON carries U+FFFD in its place, the bytes EF BF
  // BD.
  write(vault() / "bad\xFF.bin", "xy");
  write(vault() / "q\"\\\x01.txt", "");
  const auto got = console::list_vault_dir(vault());
  EXPECT_EQ(console::vault_json(got),
            "[{\"name\":\"bad\xEF\xBF\xBD.bin\",\"size\":2,\"status\":\"ready\"},"
            "{\"name\":\"q\\\"\\\\\\u0001.txt\",\"size\":0,\"status\":\"syncing\"}]");
}

TEST_F(VaultDir, MissingOrUnreadableVaultListsNothing) {
  EXPECT_EQ(console::vault_json(console::list_vault_dir(vault())), "[]");
  EXPECT_TRUE(console::list_vault_dir(root_ / "missing").empty());
  EXPECT_TRUE(console::list_vault_dir(root_ / "x").empty());  // a file, not a directory
}

TEST_F(VaultDir, DeletesOnlyPlainFilesInsideTheVault) {
  write(vault() / "a.txt", "a");
  write(vault() / "keep", "k");
  fs::create_directory(vault() / "dir");
  fs::create_directory(vault() / "full-dir");
  write(vault() / "full-dir" / "f", "f");
  fs::create_symlink(root_ / "outside" / "secret", vault() / "link");

  // These are C strings, so "x\0" arrives as plain "x", which exists beside the vault but not in
  // it. "./keep" and "full-dir/f" lead to real files inside the vault and must still delete
  // nothing.
  for (const char* hostile : {"", ".", "..", "../x", "..\\x", "/", "//", "./keep", "dir/..", "full-dir/f",
                              "../outside/secret", "..%2Fx", "/etc/passwd", "keep\\", "x\0", "missing"}) {
    console::delete_in_vault(vault(), hostile);
  }
  // The explicit length keeps the NUL in the name; code that cut the name there would delete
  // "keep".
  console::delete_in_vault(vault(), std::string_view("keep\0", 5));
  console::delete_in_vault(vault(), "dir");       // a directory is not removed, even an empty one
  console::delete_in_vault(vault(), "full-dir");
  EXPECT_TRUE(fs::exists(vault() / "keep"));
  EXPECT_TRUE(fs::is_directory(vault() / "dir"));
  EXPECT_TRUE(fs::exists(vault() / "full-dir" / "f"));
  outside_is_intact();

  console::delete_in_vault(vault(), "link");  // the link goes, its target stays
  // symlink_status looks at the link itself; exists on the path alone would follow it and also
  // report false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(vault() / "link")));
  console::delete_in_vault(vault(), "a.txt");
  EXPECT_FALSE(fs::exists(vault() / "a.txt"));
  EXPECT_EQ(names(console::list_vault_dir(vault())), std::vector<std::string>{"keep"});
  outside_is_intact();
}

TEST_F(VaultDir, SizeIsZeroForEveryFailure) {
  write(vault() / "a.bin", "0123456789");
  fs::create_symlink(vault() / "a.bin", vault() / "alias");
  // Directories have a size of their own on most file systems; none is progress.
  fs::create_directory(vault() / "dir");
  // A size that summed the directory's contents would show up as 5000 instead of 0.
  write(vault() / "dir" / "inner", std::string(5000, 'x'));
  fs::create_symlink(root_ / "outside", vault() / "dir-link");
  struct Case {
    std::string name;
    std::uint64_t size;
  };
  // The std::string of length 6 keeps its NUL; cutting the name there would find a.bin and give 10
  // instead of 0.
  const std::vector<Case> cases = {
      {"a.bin", 10}, {"alias", 10},  // a link is followed
      {"", 0},       {".", 0},      {"..", 0},   {"../x", 0}, {"../outside/secret", 0},
      {"/etc/passwd", 0}, {"..\\x", 0}, {std::string("a.bin\0", 6), 0}, {"nothing", 0},
      {"dir", 0},    {"dir-link", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(console::vault_file_size(vault(), c.name), c.size) << c.name;
  // Growing the file from 10 to 15 bytes shows that a later call sees the new size, not a
  // remembered one.
  write(vault() / "a.bin", "012345678901234");
  EXPECT_EQ(console::vault_file_size(vault(), "a.bin"), 15u);
}

}  // namespace
