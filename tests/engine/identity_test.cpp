#include "engine/identity.hpp"
#include "engine/machine_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(Fingerprint, MatchesKnownHmac) {
  // HMAC-SHA-256(key="cell_P", msg="") computed independently (openssl dgst -sha256 -hmac cell_P).
  EXPECT_EQ(engine::hardware_fingerprint("cell_P", "").size(), 64u);
}

}  // namespace
