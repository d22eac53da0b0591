#include "framework/types/ante.h"

namespace framework::types {

namespace {

using Decorators = std::vector<std::shared_ptr<const AnteDecorator>>;

// Runs the chain from position `i`; the handler of the rest is made for this run only. It holds
// the list by plain pointer: the handler that started the run owns the list for all of it, and a
// pointer and an index fit in the handler's own storage, so no step allocates or touches a
// reference count.
// The context is taken by reference to an rvalue on the way down, so each step moves it once
// (into the decorator's parameter) rather than once per call layer.
AnteResult RunFrom(const Decorators* chain, size_t i, Context&& ctx, const TxPtr& tx, bool simulate) {
  const AnteDecorator& d = *(*chain)[i];
  if (i + 1 == chain->size()) return d.AnteHandle(std::move(ctx), tx, simulate, nullptr);
  AnteHandler next = [chain, i](Context&& c, const TxPtr& t, bool sim) {
    return RunFrom(chain, i + 1, std::move(c), t, sim);
  };
  return d.AnteHandle(std::move(ctx), tx, simulate, &next);
}

}  // namespace

AnteResult Terminator::AnteHandle(Context ctx, const TxPtr&, bool, const AnteHandler*) const {
  return AnteResult{std::move(ctx), std::nullopt};
}

AnteHandler ChainAnteDecorators(std::vector<std::shared_ptr<const AnteDecorator>> chain) {
  if (chain.empty()) throw platform::Panic("runtime error: index out of range [-1]");
  if (dynamic_cast<const Terminator*>(chain.back().get()) == nullptr) {
    chain.push_back(std::make_shared<Terminator>());
  }
  auto shared = std::make_shared<const std::vector<std::shared_ptr<const AnteDecorator>>>(
      std::move(chain));
  return [shared](Context&& ctx, const TxPtr& tx, bool simulate) {
    return RunFrom(shared.get(), 0, std::move(ctx), tx, simulate);
  };
}

}  // namespace framework::types
