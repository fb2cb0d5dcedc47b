#pragma once
// Which of the two instances on one machine this process is: chosen by the
// argument count alone (the arguments' values are never read).
#include <string_view>

namespace engine {

enum class InstanceRole { First, Second };

constexpr InstanceRole role_from_argc(int argc) { return argc > 1 ? InstanceRole::Second : InstanceRole::First; }

// The HMAC key that separates the two instances' identities.
constexpr std::string_view identity_label(InstanceRole role) {
  return role == InstanceRole::First ? "cell_P" : "cell_Q";
}

}  // namespace engine
