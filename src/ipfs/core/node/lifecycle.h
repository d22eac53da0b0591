// The node's life cycle: the start and stop hooks that node construction collects while it
// builds the components, and the few ways components tie their work to it.
//
// Hooks are added in build order. Start runs the start hooks in that order; when one fails, the
// stop hooks of the hooks that had started run in reverse and Start returns the failure. Stop
// runs, in reverse order, the stop hook of every hook not stopped yet (also of hooks that never
// started, so a node whose start failed, or that never started, still releases what was built)
// and returns the first failure. Each stop hook runs at most once.
//
// A Lifecycle belongs to the thread that builds, starts and stops the node.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/concurrency/process_tree.h"
#include "platform/error.h"

namespace ipfs::core::node {

using platform::Error;
using platform::Result;
using platform::concurrency::Context;
using platform::concurrency::Process;

struct Hook {
  std::function<Result<void>()> OnStart;  // may be empty
  std::function<Result<void>()> OnStop;   // may be empty
};

class Lifecycle {
 public:
  void Append(Hook h);
  Result<void> Start();
  Result<void> Stop();
  size_t size() const { return hooks_.size(); }

 private:
  struct Entry {
    Hook hook;
    bool stopped = false;
  };
  std::vector<Entry> hooks_;
  size_t started_ = 0;
};

// The context handed to node construction, with the node's metrics scope.
using MetricsCtx = Context;

// A context derived from `mctx` that the life cycle's stop cancels. Every long-lived
// component that takes a context gets one, so stopping the node cancels its work.
Context LifecycleCtx(const MetricsCtx& mctx, Lifecycle& lc);

// The node's base process: no teardown of its own, closed (children first) when the node stops.
std::shared_ptr<Process> baseProcess(Lifecycle& lc);

// "lcProcess: proc was nil": the stop of an appended process that never started.
const Error& ErrProcNil();

// The life cycle and the base process, for components that run a loop of their own.
struct lcProcess {
  Lifecycle* LC;
  std::shared_ptr<Process> Proc;

  // At start, runs `fn` on a thread of a new child process of the base process; at stop,
  // closes that child (which ends fn's context and joins it) and returns its error.
  void Append(std::string name, std::function<void(Context)> fn);
};

}  // namespace ipfs::core::node
