#pragma once
// What crosses between a connection handler and its behaviour.
//
// Each protocol declares the two directions as std::variants, its
// handler's FromBehaviour (behaviour → handler) and ToBehaviour (handler →
// behaviour), and derives from TypedHandler / TypedBehaviour
// (handler.hpp, behaviour.hpp) with them. On the way through the
// connection queues the message is a swarm::Message, which only that
// typed layer can make or open: a handler can emit nothing but its
// ToBehaviour, a behaviour can send nothing but its FromBehaviour, and
// each receiver gets its variant back. So a wrong type does not compile;
// should one still arrive (a bug in the swarm), it is counted and asserted
// on, never silently dropped.
//
// The active alternative is stored, not the variant: a small one (a count,
// a status) stays inside the carrier without an allocation, as a large one
// costs the one allocation it always did.
#include <any>
#include <cassert>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace p2p::swarm {

template <class From, class To>
class TypedHandler;
template <class To>
class TypedContext;
template <class From, class To>
class TypedBehaviour;

// A type that has no values: the direction of a protocol that sends
// nothing (its variant, NoMessages, cannot be constructed).
struct Never {
  Never() = delete;
};
using NoMessages = std::variant<Never>;

// std::visit with one lambda per alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Messages opened by a receiver whose variant did not hold their type,
// since the process started. Zero unless the swarm has a bug.
std::uint64_t mismatched_messages();

namespace detail {
void count_mismatch();
}  // namespace detail

class Message {
 public:
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

 private:
  template <class, class>
  friend class TypedHandler;
  template <class>
  friend class TypedContext;
  template <class, class>
  friend class TypedBehaviour;
  friend class Behaviour;

  Message() = default;

  template <class... Ts>
  static Message of(std::variant<Ts...> message) {
    return std::visit(
        [](auto& alternative) {
          Message m;
          m.value_ = std::move(alternative);
          return m;
        },
        message);
  }

  // The variant back, or nullopt (counted) when it holds none of its types.
  template <class V>
  std::optional<V> take() {
    std::optional<V> out = take_as(std::type_identity<V>{});
    if (!out) {
      detail::count_mismatch();
      assert(!"a handler message of a type its receiver does not declare");
    }
    return out;
  }

  template <class... Ts>
  std::optional<std::variant<Ts...>> take_as(std::type_identity<std::variant<Ts...>>) {
    std::optional<std::variant<Ts...>> out;
    (void)(take_one<Ts>(out) || ...);
    return out;
  }

  template <class T, class V>
  bool take_one(std::optional<V>& out) {
    auto* held = std::any_cast<T>(&value_);
    if (!held) return false;
    out.emplace(std::in_place_type<T>, std::move(*held));
    return true;
  }

  std::any value_;
};

}  // namespace p2p::swarm
