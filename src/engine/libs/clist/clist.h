// A doubly linked list that many threads walk while others append and remove, and on which a
// walker can wait: for the list to become non-empty (`FrontWait`, `WaitChan`) and, at the element
// it stands on, for a next element to be appended (`NextWait`, `NextWaitChan`). A removed element
// keeps its links, so a walker standing on it can still move on; owners call `DetachNext` and
// `DetachPrev` once no walker needs them.
//
// Any number of threads may read, wait, push and remove at once. Lock order: the list's lock,
// then one element's lock; two element locks are never held together, and no lock is held while
// waiting. Walkers see each element's links as of the moment they read them.
//
// Elements are owned forward: a list owns its first element, each element its next one; the
// link back is weak, so a previous element that nobody holds any more reads as none.
#pragma once

#include <any>
#include <cstdint>
#include <limits>
#include <memory>
#include <shared_mutex>

#include "platform/concurrency/chan.h"

namespace engine::libs::clist {

// A one-shot gate and signal in one: closed (fired) once, never reopened; a fresh one replaces
// it when its condition becomes false again.
using WaitSignal = platform::concurrency::Chan<platform::concurrency::Empty>;

class CElement;
using CElementPtr = std::shared_ptr<CElement>;

class CElement {
 public:
  explicit CElement(std::any value);

  CElementPtr Next() const;
  CElementPtr Prev() const;
  bool Removed() const;
  // Blocks until a next element exists or this element is removed; returns the next element
  // (none when a removed element had none).
  CElementPtr NextWait() const;
  CElementPtr PrevWait() const;
  WaitSignal NextWaitChan() const;
  WaitSignal PrevWaitChan() const;

  // Raises "DetachNext() must be called after Remove(e)" on a linked element.
  void DetachNext();
  void DetachPrev();

  // Used by the list (and by tests that build chains by hand).
  void SetNext(CElementPtr next);
  void SetPrev(const CElementPtr& prev);
  void SetRemoved();

  // The payload; never changed after creation.
  const std::any Value;

 private:
  mutable std::shared_mutex mtx_;  // guards every field below
  std::weak_ptr<CElement> prev_;
  bool hasPrev_ = false;  // whether a previous element was set (the weak link may have expired)
  WaitSignal prevWait_;
  bool prevOpen_ = false;
  CElementPtr next_;
  WaitSignal nextWait_;
  bool nextOpen_ = false;
  bool removed_ = false;
};

class CList {
 public:
  static constexpr int64_t kMaxLength = std::numeric_limits<int64_t>::max();

  CList() : CList(kMaxLength) {}
  // A list that holds at most `maxLen` elements (pushing past it raises).
  explicit CList(int64_t maxLen);
  ~CList();
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  // Empties the list.
  CList& Init();
  int64_t Len() const;
  CElementPtr Front() const;
  CElementPtr Back() const;
  // Blocks until the list has a first (last) element and returns it.
  CElementPtr FrontWait() const;
  CElementPtr BackWait() const;
  // Fires when the list becomes non-empty; a fresh signal replaces it when the list empties.
  WaitSignal WaitChan() const;

  // Appends; the element is fully linked before a walker can reach it.
  CElementPtr PushBack(std::any value);
  // Removes `e` and returns its value. Raises "Remove(e) on empty CList", "Remove(e) with false
  // head" or "Remove(e) with false tail" when `e` cannot be an element of this list.
  std::any Remove(const CElementPtr& e);

 private:
  mutable std::shared_mutex mtx_;  // guards the fields below
  WaitSignal wait_;
  bool waitOpen_ = false;
  CElementPtr head_;
  CElementPtr tail_;
  int64_t len_ = 0;
  int64_t maxLen_;
};

}  // namespace engine::libs::clist
