#include "platform/concurrency/context.h"

#include <atomic>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {

// These two are read by pool threads that may still be running while the process exits, after
// the function-local statics made later than the pools have been destroyed: they are never
// destroyed.
const Error& Canceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

namespace detail {

// A node of the context tree. Background has no fields set; a value node has a key; a
// cancellable node has a done channel. Every field but those guarded by mu_ is fixed at
// construction.
class ContextNode {
 public:
  ~ContextNode() {
    if (cancelParent_) cancelParent_->RemoveChild(this);
    TimerQueue::Handle timer;
    {
      ScopedLock lock(mu_);
      timer = std::move(timer_);
    }
    if (timer) TimerQueue::Shared().Cancel(timer);
  }

  void Cancel(bool removeFromParent, const Error& err) EXCLUDES(mu_) {
    std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children;
    TimerQueue::Handle timer;
    {
      ScopedLock lock(mu_);
      if (err_) return;
      err_ = err;
      ended_.store(true, std::memory_order_release);
      children.swap(children_);
      timer = std::move(timer_);
      timer_ = {};
    }
    done_.Close();
    if (timer) TimerQueue::Shared().Cancel(timer);
    // Children are cancelled outside our lock; one that registers meanwhile sees err_ set
    // and cancels itself.
    for (auto& [raw, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(false, err);
    }
    if (removeFromParent && cancelParent_) {
      cancelParent_->RemoveChild(this);
      cancelParent_ = nullptr;
    }
  }

  std::optional<Error> Err() EXCLUDES(mu_) {
    // A live context answers without the lock: hot loops ask once per task.
    if (!ended_.load(std::memory_order_acquire)) return std::nullopt;
    ScopedLock lock(mu_);
    return err_;
  }

  void RemoveChild(ContextNode* child) EXCLUDES(mu_) {
    ScopedLock lock(mu_);
    children_.erase(child);
  }

  // Links `child` under this node; returns the error to cancel it with when this node is
  // cancelled already.
  std::optional<Error> AddChild(const std::shared_ptr<ContextNode>& child) EXCLUDES(mu_) {
    ScopedLock lock(mu_);
    if (err_) return err_;
    children_.emplace(child.get(), child);
    return std::nullopt;
  }

  // Keeps `h` to cancel with the node; false when the node is cancelled already.
  bool SetTimer(TimerQueue::Handle h) EXCLUDES(mu_) {
    ScopedLock lock(mu_);
    if (err_) return false;
    timer_ = std::move(h);
    return true;
  }

  std::shared_ptr<ContextNode> parent_;
  // The nearest cancellable node at or above this one (this node itself when cancellable);
  // null under Background alone. Kept alive through parent_.
  ContextNode* canceller_ = nullptr;
  // The cancellable node this one is registered with; cleared once removed from it.
  ContextNode* cancelParent_ = nullptr;
  std::optional<Context::Clock::time_point> deadline_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  Chan<Empty> done_;

 private:
  Mutex mu_;
  std::optional<Error> err_ GUARDED_BY(mu_);
  // Set (under mu_) once err_ is: a live context's Err() needs no lock.
  std::atomic<bool> ended_{false};
  std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children_ GUARDED_BY(mu_);
  TimerQueue::Handle timer_ GUARDED_BY(mu_);
};

}  // namespace detail

using detail::ContextNode;

class ContextAccess {
 public:
  static const std::shared_ptr<ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<ContextNode> n) { return Context(std::move(n)); }
};

namespace {

// Never destroyed, like the error values above: pool threads make Background contexts until
// the pools stop, which at exit is after the statics made later than them are gone. So its
// pointers own nothing and count nothing: every server thread makes a Background context (and a
// child of it) for each request, and a count shared by them all is one cache line every core
// writes to.
const std::shared_ptr<ContextNode>& BackgroundNode() {
  static ContextNode* const raw = new ContextNode();
  static const auto* node = new std::shared_ptr<ContextNode>(std::shared_ptr<ContextNode>(), raw);
  return *node;
}

// A cancellable child of `parent`, registered with the parent's canceller.
std::shared_ptr<ContextNode> NewCancelNode(const Context& parent) {
  const auto& p = ContextAccess::Node(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent_ = p;
  node->canceller_ = node.get();
  node->deadline_ = p->deadline_;
  node->done_ = Chan<Empty>::Make(0);
  if (ContextNode* up = p->canceller_) {
    if (auto err = up->AddChild(node)) {
      node->Cancel(false, *err);
    } else {
      node->cancelParent_ = up;
    }
  }
  return node;
}

CancelFunc MakeCancel(const std::shared_ptr<ContextNode>& node) {
  return [node] { node->Cancel(true, Canceled()); };
}

}  // namespace

Context::Context() : node_(BackgroundNode()) {}

Chan<Empty> Context::Done() const {
  return node_->canceller_ ? node_->canceller_->done_ : Chan<Empty>();
}

std::optional<Error> Context::Err() const {
  if (!node_->canceller_) return std::nullopt;
  return node_->canceller_->Err();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline_; }

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent_.get()) {
    if (n->key_ == key) return n->value_.get();
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent);
  return {ContextAccess::Make(node), MakeCancel(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  if (auto cur = parent.Deadline(); cur && *cur <= deadline) {
    // The parent ends first; its cancellation reaches the child.
    return WithCancel(parent);
  }
  auto node = NewCancelNode(parent);
  node->deadline_ = deadline;
  if (Context::Clock::now() >= deadline) {
    node->Cancel(true, DeadlineExceeded());
  } else if (!node->Err()) {
    std::weak_ptr<ContextNode> weak = node;
    auto h = TimerQueue::Shared().Schedule(deadline, [weak] {
      if (auto n = weak.lock()) n->Cancel(true, DeadlineExceeded());
    });
    // The parent may have cancelled the node meanwhile, without seeing the timer.
    if (!node->SetTimer(h)) TimerQueue::Shared().Cancel(h);
  }
  return {ContextAccess::Make(node), MakeCancel(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValueErased(const Context& parent, const void* key,
                        std::shared_ptr<const void> value) {
  const auto& p = ContextAccess::Node(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent_ = p;
  node->canceller_ = p->canceller_;
  node->deadline_ = p->deadline_;
  node->key_ = key;
  node->value_ = std::move(value);
  return ContextAccess::Make(node);
}

}  // namespace platform::concurrency
