#include "ipfs/core/node/lifecycle.h"

namespace ipfs::core::node {

void Lifecycle::Append(Hook h) { hooks_.push_back(Entry{std::move(h)}); }

Result<void> Lifecycle::Start() {
  for (; started_ < hooks_.size(); ++started_) {
    auto& e = hooks_[started_];
    if (!e.hook.OnStart) continue;
    if (auto r = e.hook.OnStart(); !r) {
      // Stop what started, newest first; the failure of the start is what the caller sees.
      for (size_t i = started_; i-- > 0;) {
        auto& s = hooks_[i];
        if (s.stopped) continue;
        s.stopped = true;
        if (s.hook.OnStop) (void)s.hook.OnStop();
      }
      return r;
    }
  }
  return {};
}

Result<void> Lifecycle::Stop() {
  std::optional<Error> first;
  for (size_t i = hooks_.size(); i-- > 0;) {
    auto& e = hooks_[i];
    if (e.stopped) continue;
    e.stopped = true;
    if (!e.hook.OnStop) continue;
    if (auto r = e.hook.OnStop(); !r && !first) first = r.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

Context LifecycleCtx(const MetricsCtx& mctx, Lifecycle& lc) {
  auto [ctx, cancel] = platform::concurrency::WithCancel(mctx);
  lc.Append(Hook{nullptr, [cancel = cancel]() -> Result<void> {
                   cancel();
                   return {};
                 }});
  return ctx;
}

std::shared_ptr<Process> baseProcess(Lifecycle& lc) {
  auto p = Process::New();
  lc.Append(Hook{nullptr, [p]() { return p->Close(); }});
  return p;
}

const Error& ErrProcNil() {
  static const auto* e = new Error("lcProcess: proc was nil");
  return *e;
}

void lcProcess::Append(std::string name, std::function<void(Context)> fn) {
  auto slot = std::make_shared<std::shared_ptr<Process>>();
  auto proc = Proc;
  LC->Append(Hook{
      [slot, proc, name = std::move(name), fn = std::move(fn)]() -> Result<void> {
        auto child = proc->NewChild();
        if (!child) return platform::Err("lcProcess: base process is closing");
        child->GoThread(name, fn);
        *slot = std::move(child);
        return {};
      },
      [slot]() -> Result<void> {
        if (!*slot) return std::unexpected(ErrProcNil());
        return (*slot)->Close();
      }});
}

}  // namespace ipfs::core::node
