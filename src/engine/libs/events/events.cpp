#include "engine/libs/events/events.h"

#include <mutex>

namespace engine::libs::events {

platform::Error ErrListenerWasRemoved(const std::string& listenerID) {
  return platform::Error("listener #" + listenerID + " was removed");
}

EventSwitch::EventSwitch() : BaseService(nullptr, "EventSwitch") {}

platform::Result<void> EventSwitch::AddListenerForEvent(const std::string& listenerID, const std::string& event,
                                                        EventCallback cb) {
  std::shared_ptr<EventCell> cell;
  std::shared_ptr<EventListener> listener;
  {
    std::unique_lock lock(mtx_);
    auto& c = eventCells_[event];
    if (!c) c = std::make_shared<EventCell>();
    cell = c;
    auto& l = listeners_[listenerID];
    if (!l) {
      l = std::make_shared<EventListener>();
      l->id = listenerID;
    }
    listener = l;
  }
  {
    std::unique_lock lock(listener->mtx);
    if (listener->removed) return platform::Err(ErrListenerWasRemoved(listener->id));
    listener->events.push_back(event);
  }
  // The cell is stored with the switch's lock held: a concurrent removal of the event's last
  // listener may have dropped the cell found above, and a callback left in a dropped cell would
  // never be called although the registration succeeded.
  std::unique_lock lock(mtx_);
  auto& current = eventCells_[event];
  if (!current) current = cell;
  std::unique_lock cellLock(current->mtx);
  current->listeners[listenerID] = std::move(cb);
  return {};
}

void EventSwitch::RemoveListener(const std::string& listenerID) {
  std::shared_ptr<EventListener> listener;
  {
    std::shared_lock lock(mtx_);
    auto it = listeners_.find(listenerID);
    if (it == listeners_.end()) return;
    listener = it->second;
  }
  {
    std::unique_lock lock(mtx_);
    listeners_.erase(listenerID);
  }
  std::vector<std::string> events;
  {
    std::unique_lock lock(listener->mtx);
    listener->removed = true;
    events = listener->events;
  }
  for (const auto& e : events) RemoveListenerForEvent(e, listenerID);
}

void EventSwitch::RemoveListenerForEvent(const std::string& event, const std::string& listenerID) {
  std::shared_ptr<EventCell> cell;
  {
    std::unique_lock lock(mtx_);
    auto it = eventCells_.find(event);
    if (it == eventCells_.end()) return;
    cell = it->second;
  }
  size_t remaining;
  {
    std::unique_lock lock(cell->mtx);
    cell->listeners.erase(listenerID);
    remaining = cell->listeners.size();
  }
  if (remaining == 0) {
    std::unique_lock lock(mtx_);
    std::unique_lock cellLock(cell->mtx);
    auto it = eventCells_.find(event);
    if (it != eventCells_.end() && it->second == cell && cell->listeners.empty()) eventCells_.erase(it);
  }
}

void EventSwitch::FireEvent(const std::string& event, const EventData& data) {
  std::shared_ptr<EventCell> cell;
  {
    std::shared_lock lock(mtx_);
    auto it = eventCells_.find(event);
    if (it == eventCells_.end()) return;
    cell = it->second;
  }
  std::vector<EventCallback> callbacks;
  {
    std::shared_lock lock(cell->mtx);
    callbacks.reserve(cell->listeners.size());
    for (const auto& [_, cb] : cell->listeners) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(data);
}

bool EventSwitch::HasEventCell(const std::string& event) const {
  std::shared_lock lock(mtx_);
  return eventCells_.count(event) > 0;
}

std::vector<std::string> EventSwitch::ListenerEvents(const std::string& listenerID) const {
  std::shared_ptr<EventListener> listener;
  {
    std::shared_lock lock(mtx_);
    auto it = listeners_.find(listenerID);
    if (it == listeners_.end()) return {};
    listener = it->second;
  }
  std::shared_lock lock(listener->mtx);
  return listener->events;
}

}  // namespace engine::libs::events
