#pragma once
// Base58 with the Bitcoin alphabet (base58btc), as peer ids are written.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

std::string base58_encode(std::span<const std::uint8_t> bytes);
// nullopt for a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace p2p
