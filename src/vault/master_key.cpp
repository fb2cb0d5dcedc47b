#include "vault/master_key.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vault {

namespace {

constexpr std::string_view kHashingError = "Hashing error: ";
// Callers and users know this exact wording for a short identifier.
constexpr std::string_view kShortSalt = "salt invalid: value to short";

DeriveError hashing_error(std::string_view what) {
  std::string reason(kHashingError);
  reason += what;
  return DeriveError{std::move(reason)};
}

}  // namespace

void throw_exception_from_error(const DeriveError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.reason), loc);
}

boost::system::result<util::SecretBytes<32>, DeriveError> derive_master_key(std::string_view password,
                                                                             std::string_view hardware_id) {
  if (hardware_id.size() < kMinSaltLen) return hashing_error(kShortSalt);
  const std::size_t salt_len = std::min(kMaxSaltLen, hardware_id.size());

  const std::size_t input_len = password.size() + hardware_id.size();
  if (input_len > ARGON2_MAX_PWD_LENGTH) return hashing_error(argon2_error_message(ARGON2_PWD_TOO_LONG));
  // Sized once, so no reallocation leaves an unwiped copy behind.
  auto input = std::make_unique_for_overwrite<std::uint8_t[]>(input_len);
  std::copy(password.begin(), password.end(), input.get());
  std::copy(hardware_id.begin(), hardware_id.end(), input.get() + password.size());
  std::uint8_t salt[kMaxSaltLen];
  std::copy_n(hardware_id.begin(), salt_len, salt);

  util::SecretBytes<32> key;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = input.get();
  ctx.pwdlen = static_cast<std::uint32_t>(input_len);
  ctx.salt = salt;
  ctx.saltlen = static_cast<std::uint32_t>(salt_len);
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKiB;
  ctx.lanes = kArgonLanes;
  ctx.threads = kArgonLanes;
  ctx.version = ARGON2_VERSION_13;
  // libargon2 wipes its working memory before freeing it (its default).
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  OPENSSL_cleanse(input.get(), input_len);
  // The salt is part of the identifier, which is as secret as the password.
  OPENSSL_cleanse(salt, sizeof salt);
  // On failure the partly written key wipes itself on the way out.
  if (rc != ARGON2_OK) return hashing_error(argon2_error_message(rc));
  return key;
}

}  // namespace vault
