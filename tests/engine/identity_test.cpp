/*
 * Checks the path from a machine's id to a node's network identity: the id is read from a list of
 * files, keyed with a label into a hex fingerprint, and the fingerprint's text seeds the Ed25519
 * key pair behind the peer id. Fingerprints and base58 texts are compared with fixed values, while
 * the seed test rebuilds the key pair by hand. Changing the fingerprint or seed step would give
 * existing machines new peer ids.
 */
#include "engine/identity.hpp"
#include "engine/machine_id.hpp"
#include "p2p/core/base58.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using engine::InstanceRole;

// The label is the HMAC key and the machine id is the message; swapping them gives other digests.
struct FingerprintCase {
  std::string label;
  std::string machine_id;
  std::string expected;  // printf '%s' ID | openssl dgst -sha256 -hmac LABEL
};

TEST(Identity, FingerprintIsKeyedHmacInLowercaseHex) {
  // An empty machine id is no error here: it still yields 64 digits, which differ by label.
  const FingerprintCase cases[] = {
      {"cell_P", "", "60a015ca92c67619f82799a8f91b1e7a4d64691c15e2e302280ca652d6a6acac"},
      {"cell_Q", "", "56cc740349294d83be33037a6639d38d94affabad437334b0f504bd43f129cf7"},
      {"cell_P", "3f1c2a9e8b7d4c6fa0e1d2c3b4a59687", "a9af3772845e6f25a1fc63168807dc4d93d3f1558815b267069e92a2072f4a2a"},
      {"cell_Q", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "9de3564e94044828daf8b47c4af2e8a0a380f0096b2603fe7b130fd7decd9692"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::hardware_fingerprint(c.label, c.machine_id), c.expected) << c.label << " [" << c.machine_id << "]";
}

TEST(Identity, SeedIsTheFingerprintTextNotItsBytes) {
  // The key pair must come from the first 32 hex characters as ASCII bytes.
  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string fp = engine::hardware_fingerprint("cell_P", id);
  std::array<std::uint8_t, 32> seed{};
  // Copies characters, half of the 64 in the fingerprint. A fingerprint starting "a9" gives the
  // seed bytes 0x61 0x39, not the single byte 0xa9 that decoding the hex would give.
  std::copy_n(fp.begin(), 32, seed.begin());
  auto expected = p2p::Keypair::from_seed(seed);
  ASSERT_TRUE(expected);
  auto identity = engine::derive_identity(InstanceRole::First, id);
  EXPECT_EQ(identity.keypair.public_key(), expected->public_key());
}

TEST(Identity, PeerIdIsStablePerRoleAndDiffersBetweenRoles) {
  const std::string id = "3f1c2a9e8b7d4c6fa0e1d2c3b4a59687";
  auto first = engine::derive_identity(InstanceRole::First, id).peer_id.to_base58();
  auto again = engine::derive_identity(InstanceRole::First, id).peer_id.to_base58();
  auto second = engine::derive_identity(InstanceRole::Second, id).peer_id.to_base58();
  EXPECT_EQ(first, again);
  EXPECT_NE(first, second);
  for (const auto& text : {first, second}) {
    // Base58 peer ids that embed an Ed25519 key share this prefix, so another key type or id
    // encoding would fail here.
    EXPECT_EQ(text.rfind("12D3KooW", 0), 0u) << text;
    auto parsed = p2p::PeerId::from_base58(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to_base58(), text);
  }
  // One more character at the end must change the peer id, so the machine id may not be cut to a
  // fixed length.
  EXPECT_NE(first, engine::derive_identity(InstanceRole::First, id + "0").peer_id.to_base58());
}

TEST(Identity, PeerIdEmbedsTheEd25519Key) {
  auto identity = engine::derive_identity(InstanceRole::Second, "machine");
  auto key = identity.peer_id.public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, p2p::KeyType::ed25519);
  EXPECT_TRUE(std::equal(key->data.begin(), key->data.end(), identity.keypair.public_key().begin()));
  auto msg = std::vector<std::uint8_t>{1, 2, 3};
  // The key recovered from the peer id alone verifies what the private key signed, which ties both
  // halves of the identity together.
  EXPECT_TRUE(key->verify(msg, identity.keypair.sign(msg)));
}

class MachineIdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("machine-id-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(MachineIdFiles, TrailingLineFeedIsDroppedAndFallbackIsUsed) {
  auto primary = write("primary", "abc123\n");
  auto fallback = write("fallback", "def456\n");
  auto missing = (dir_ / "missing").string();
  // List order is preference: the first file wins while it can be read, and a missing one is
  // passed over.
  EXPECT_EQ(engine::read_machine_id({primary, fallback}).value(), "abc123");
  EXPECT_EQ(engine::read_machine_id({missing, fallback}).value(), "def456");
  // Only one trailing line feed is the file's; anything else is the value.
  EXPECT_EQ(engine::read_machine_id({write("two", "x\n\n")}).value(), "x\n");
}

TEST_F(MachineIdFiles, NoReadableFileIsAnError) {
  auto result = engine::read_machine_id({(dir_ / "a").string(), (dir_ / "b").string()});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message().empty());
}

TEST(Base58, KnownVectors) {
  // Vectors of the base58 draft (Bitcoin alphabet).
  struct Case { std::string bytes; std::string text; };
  // Each leading zero byte becomes one "1", so 00 00 28 7f b4 cd starts with "11". The explicit
  // length 6 keeps those zeros in the string.
  const Case cases[] = {
      {"", ""},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      {"The quick brown fox jumps over the lazy dog.", "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {std::string("\0\0\x28\x7f\xb4\xcd", 6), "11233QC4"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(p2p::base58_encode(bytes), c.text);
    EXPECT_EQ(p2p::base58_decode(c.text), bytes);
  }
  EXPECT_FALSE(p2p::base58_decode("0OIl"));
}

}  // namespace
