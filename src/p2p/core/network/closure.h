// Coroutine lambdas and their captures. A Task starts only when awaited, so a lambda
// coroutine that reads its captures after the lambda object is gone (the std::function that
// held it was a temporary copy) reads freed memory. `Owned(f, args...)` keeps `f` in the frame
// of the task it returns, so `f`'s captures live until its coroutine has ended.
#pragma once

#include <utility>

#include "platform/concurrency/awaitable.h"

namespace p2p::core::network {

template <class F, class... A>
platform::concurrency::Task<void> Owned(F f, A... args) {
  auto op = f(std::move(args)...);
  co_await std::move(op);
}

// A callable that runs the coroutine lambda `f` through Owned: hand Hold([captures](...) ->
// Task<void> {...}) wherever a handler or task function is stored and called later.
template <class F>
auto Hold(F f) {
  return [f = std::move(f)](auto... args) { return Owned(f, std::move(args)...); };
}

}  // namespace p2p::core::network
