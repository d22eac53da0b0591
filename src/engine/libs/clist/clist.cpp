#include "engine/libs/clist/clist.h"

#include <mutex>
#include <string>

#include "platform/error.h"

namespace engine::libs::clist {

CElement::CElement(std::any value)
    : Value(std::move(value)), prevWait_(WaitSignal::Make()), nextWait_(WaitSignal::Make()) {}

CElementPtr CElement::Next() const {
  std::shared_lock lock(mtx_);
  return next_;
}

CElementPtr CElement::Prev() const {
  std::shared_lock lock(mtx_);
  return prev_.lock();
}

bool CElement::Removed() const {
  std::shared_lock lock(mtx_);
  return removed_;
}

CElementPtr CElement::NextWait() const {
  while (true) {
    CElementPtr next;
    WaitSignal gate;
    bool removed;
    {
      std::shared_lock lock(mtx_);
      next = next_;
      gate = nextWait_;
      removed = removed_;
    }
    if (next || removed) return next;
    gate.Recv();
  }
}

CElementPtr CElement::PrevWait() const {
  while (true) {
    CElementPtr prev;
    WaitSignal gate;
    bool removed, has;
    {
      std::shared_lock lock(mtx_);
      prev = prev_.lock();
      has = hasPrev_;
      gate = prevWait_;
      removed = removed_;
    }
    if (has || removed) return prev;
    gate.Recv();
  }
}

WaitSignal CElement::NextWaitChan() const {
  std::shared_lock lock(mtx_);
  return nextWait_;
}

WaitSignal CElement::PrevWaitChan() const {
  std::shared_lock lock(mtx_);
  return prevWait_;
}

void CElement::DetachNext() {
  std::unique_lock lock(mtx_);
  if (!removed_) throw platform::Panic("DetachNext() must be called after Remove(e)");
  next_.reset();
}

void CElement::DetachPrev() {
  std::unique_lock lock(mtx_);
  if (!removed_) throw platform::Panic("DetachPrev() must be called after Remove(e)");
  prev_.reset();
  hasPrev_ = false;
}

void CElement::SetNext(CElementPtr next) {
  std::unique_lock lock(mtx_);
  bool had = next_ != nullptr;
  bool has = next != nullptr;
  next_ = std::move(next);
  if (had && !has) {
    nextWait_ = WaitSignal::Make();
    nextOpen_ = false;
  } else if (!had && has && !nextOpen_) {
    nextWait_.Close();
    nextOpen_ = true;
  }
}

void CElement::SetPrev(const CElementPtr& prev) {
  std::unique_lock lock(mtx_);
  bool had = hasPrev_;
  bool has = prev != nullptr;
  prev_ = prev;
  hasPrev_ = has;
  if (had && !has) {
    prevWait_ = WaitSignal::Make();
    prevOpen_ = false;
  } else if (!had && has && !prevOpen_) {
    prevWait_.Close();
    prevOpen_ = true;
  }
}

void CElement::SetRemoved() {
  std::unique_lock lock(mtx_);
  removed_ = true;
  if (!hasPrev_ && !prevOpen_) {
    prevWait_.Close();
    prevOpen_ = true;
  }
  if (!next_ && !nextOpen_) {
    nextWait_.Close();
    nextOpen_ = true;
  }
}

CList::CList(int64_t maxLen) : maxLen_(maxLen) { Init(); }

CList::~CList() {
  // Unlink the chain one element at a time so that a long list is not freed recursively.
  CElementPtr e;
  {
    std::unique_lock lock(mtx_);
    e = std::move(head_);
    tail_.reset();
  }
  while (e) {
    CElementPtr next = e->Next();
    if (e.use_count() == 1) {
      // Nobody else holds it: cut its forward link before it goes.
      e->SetRemoved();
      e->DetachNext();
    }
    e = std::move(next);
  }
}

CList& CList::Init() {
  std::unique_lock lock(mtx_);
  wait_ = WaitSignal::Make();
  waitOpen_ = false;
  head_.reset();
  tail_.reset();
  len_ = 0;
  return *this;
}

int64_t CList::Len() const {
  std::shared_lock lock(mtx_);
  return len_;
}

CElementPtr CList::Front() const {
  std::shared_lock lock(mtx_);
  return head_;
}

CElementPtr CList::Back() const {
  std::shared_lock lock(mtx_);
  return tail_;
}

CElementPtr CList::FrontWait() const {
  while (true) {
    CElementPtr head;
    WaitSignal gate;
    {
      std::shared_lock lock(mtx_);
      head = head_;
      gate = wait_;
    }
    if (head) return head;
    gate.Recv();
  }
}

CElementPtr CList::BackWait() const {
  while (true) {
    CElementPtr tail;
    WaitSignal gate;
    {
      std::shared_lock lock(mtx_);
      tail = tail_;
      gate = wait_;
    }
    if (tail) return tail;
    gate.Recv();
  }
}

WaitSignal CList::WaitChan() const {
  std::unique_lock lock(mtx_);
  return wait_;
}

CElementPtr CList::PushBack(std::any value) {
  auto e = std::make_shared<CElement>(std::move(value));
  std::unique_lock lock(mtx_);
  if (len_ == 0 && !waitOpen_) {
    wait_.Close();
    waitOpen_ = true;
  }
  if (len_ >= maxLen_) {
    throw platform::Panic("clist: maximum length list reached " + std::to_string(maxLen_));
  }
  len_++;
  if (!tail_) {
    head_ = e;
  } else {
    e->SetPrev(tail_);
    tail_->SetNext(e);
  }
  tail_ = e;
  return e;
}

std::any CList::Remove(const CElementPtr& e) {
  std::unique_lock lock(mtx_);
  CElementPtr prev = e->Prev();
  CElementPtr next = e->Next();
  if (!head_ || !tail_) throw platform::Panic("Remove(e) on empty CList");
  if (!prev && head_ != e) throw platform::Panic("Remove(e) with false head");
  if (!next && tail_ != e) throw platform::Panic("Remove(e) with false tail");
  if (len_ == 1) {
    wait_ = WaitSignal::Make();
    waitOpen_ = false;
  }
  len_--;
  if (!prev) {
    head_ = next;
  } else {
    prev->SetNext(next);
  }
  if (!next) {
    tail_ = prev;
  } else {
    next->SetPrev(prev);
  }
  e->SetRemoved();
  return e->Value;
}

}  // namespace engine::libs::clist
