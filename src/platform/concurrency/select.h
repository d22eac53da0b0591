// Select waits on several channel operations at once and performs exactly one of them.
//
//   Select()
//       .Recv(jobs, [&](Job j, bool ok) { ... })
//       .Send(out, value, [&] { ... })
//       .Done(ctx, [&] { ... })
//       .Timeout(std::chrono::seconds(1), [&] { ... })
//       .Run();
//
// Run performs one ready operation, chosen at random among those ready, then calls that
// case's handler (after every channel lock is released, so handlers may use channels) and
// returns the case's position in the order the cases were added. When none is ready it runs
// the Default case if there is one (never blocking), otherwise it waits until an operation
// can complete or the timeout passes. Cases on the nil channel never fire; so Done() of a
// context that cannot be cancelled never fires. A send case on a closed channel raises
// "send on closed channel" when it is chosen. Waiting with nothing that could ever fire raises
// instead of hanging.
//
// A Recv handler may take (T value, bool ok), (T value) or nothing. A Send case's value is
// moved into the Select and dropped when another case is chosen. A Select is built and run
// once, on one thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"

namespace platform::concurrency {

namespace detail {

struct SelectCase {
  ChanCore* chan = nullptr;
  bool isSend = false;
  void* elem = nullptr;
};

inline constexpr int kSelectDefault = -1;
inline constexpr int kSelectTimeout = -2;

// Chooses and performs one case; returns {index of the case, ok}, or kSelectDefault or
// kSelectTimeout as the index.
std::pair<int, bool> RunSelect(std::vector<SelectCase>& cases, bool hasDefault,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

struct CaseHolder {
  virtual ~CaseHolder() = default;
  virtual void* Elem() = 0;
  virtual void Invoke(bool ok) = 0;
};

struct NoHandler {
  void operator()() const {}
};

}  // namespace detail

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F = detail::NoHandler>
  Select& Recv(const Chan<T>& ch, F handler = F{}) {
    struct Holder : detail::CaseHolder {
      explicit Holder(F f) : fn(std::move(f)) {}
      void* Elem() override { return &value; }
      void Invoke(bool ok) override {
        if constexpr (std::invocable<F&, T, bool>) {
          fn(std::move(value), ok);
        } else if constexpr (std::invocable<F&, T>) {
          fn(std::move(value));
        } else {
          fn();
        }
      }
      T value{};
      F fn;
    };
    return Add(ch.core(), false, std::make_unique<Holder>(std::move(handler)));
  }

  template <class T, class F = detail::NoHandler>
  Select& Send(const Chan<T>& ch, std::type_identity_t<T> value, F handler = F{}) {
    struct Holder : detail::CaseHolder {
      Holder(T v, F f) : value(std::move(v)), fn(std::move(f)) {}
      void* Elem() override { return &value; }
      void Invoke(bool) override { fn(); }
      T value;
      F fn;
    };
    return Add(ch.core(), true, std::make_unique<Holder>(std::move(value), std::move(handler)));
  }

  // Fires when `ctx` is cancelled.
  template <class F = detail::NoHandler>
  Select& Done(const Context& ctx, F handler = F{}) {
    return Recv(ctx.Done(), [h = std::move(handler)]() mutable { h(); });
  }

  // Fires when nothing else completed within `d` of Run's start. At most one per Select.
  template <class F = detail::NoHandler>
  Select& Timeout(std::chrono::steady_clock::duration d, F handler = F{}) {
    ClaimSpecial(&timeoutIndex_, "Timeout");
    onTimeout_ = std::move(handler);
    timeout_ = d;
    return *this;
  }

  // Runs when no case is ready at once; Run then never blocks. At most one per Select.
  template <class F = detail::NoHandler>
  Select& Default(F handler = F{}) {
    ClaimSpecial(&defaultIndex_, "Default");
    onDefault_ = std::move(handler);
    return *this;
  }

  // Performs one case and runs its handler; returns the case's position (0 for the first
  // case added, the Timeout and Default calls counting as cases).
  size_t Run();

 private:
  struct Entry {
    detail::SelectCase op;
    std::unique_ptr<detail::CaseHolder> holder;
  };
  Select& Add(detail::ChanCore* chan, bool isSend, std::unique_ptr<detail::CaseHolder> holder);
  void ClaimSpecial(std::optional<size_t>* index, const char* what);

  // Channel cases by their positions; the special cases' positions are skipped.
  std::vector<Entry> entries_;
  std::vector<size_t> positions_;
  size_t next_ = 0;
  std::optional<size_t> timeoutIndex_;
  std::optional<size_t> defaultIndex_;
  std::optional<std::chrono::steady_clock::duration> timeout_;
  std::function<void()> onTimeout_;
  std::function<void()> onDefault_;
  bool ran_ = false;
};

}  // namespace platform::concurrency
