#include "quic/internal/flowcontrol/receive_memory.h"

#include <algorithm>

namespace quic::flowcontrol {

using platform::concurrency::ScopedLock;

receiveMemory::member::~member() { memory_->leave(this); }

std::unique_ptr<receiveMemory::member> receiveMemory::join(heldCount* held, std::function<void()> close) {
  std::unique_ptr<member> m(new member(this, held, std::move(close)));
  ScopedLock l(mu_);
  members_.push_back(m.get());
  return m;
}

void receiveMemory::leave(member* m) {
  ScopedLock l(mu_);
  auto it = std::find(members_.begin(), members_.end(), m);
  if (it == members_.end()) return;
  *it = members_.back();
  members_.pop_back();
}

ByteCount receiveMemory::endingLocked() const {
  ByteCount ending = 0;
  for (const member* m : members_) {
    if (m->closing_) ending += m->held_->now();
  }
  return ending;
}

bool receiveMemory::full() {
  if (!over()) return false;
  ScopedLock l(mu_);
  const ByteCount total = now();
  return total - std::min(total, endingLocked()) > bound_;
}

bool receiveMemory::relieve(const member* self) {
  std::vector<std::function<void()>> ends;
  bool selfEnds = false;
  {
    ScopedLock l(mu_);
    const ByteCount total = now();
    if (total <= bound_) return false;
    // What connections already ending hold goes back as their streams go: counted as gone,
    // so that one crossing of the bound ends no more connections than it takes.
    ByteCount ending = endingLocked();
    while (total - std::min(total, ending) > bound_) {
      member* biggest = nullptr;
      ByteCount most = 0;
      bool biggestRead = true;
      for (member* m : members_) {
        if (m->closing_) continue;
        const ByteCount h = m->held_->now();
        if (h == 0) continue;
        const bool read = m->held_->refunded() > 0;
        if (!biggest || (biggestRead && !read) || (read == biggestRead && h > most)) {
          most = h;
          biggest = m;
          biggestRead = read;
        }
      }
      if (!biggest) break;
      biggest->closing_ = true;
      ending += most;
      relieved_.fetch_add(1, std::memory_order_relaxed);
      if (biggest == self) {
        selfEnds = true;
      } else if (biggest->close_) {
        ends.push_back(biggest->close_);
      }
    }
  }
  for (auto& e : ends) e();
  return selfEnds;
}

}  // namespace quic::flowcontrol
