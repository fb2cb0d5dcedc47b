#pragma once
// co_await run_blocking(f): runs f() on the blocking pool and resumes the
// caller on its own executor with f's result (exceptions propagate).
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>

namespace runtime {

template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The tasks are named locals, not temporaries inside the co_await: GCC 12
  // destroys a temporary lambda's captures twice there. Callers passing
  // lambdas with owning captures should name them before co_await too.
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
  } else {
    // Wrapped in optional: co_spawn needs a default-constructible result.
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(f());
    };
    auto out = co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace runtime
