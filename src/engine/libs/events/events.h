// The event switch: a synchronous hub keyed by event name. Listeners, each with an id, register
// one callback per event name; firing an event calls every callback registered for that name,
// one after another, on the firing thread. No lock is held while callbacks run, so a callback may
// add or remove listeners and fire further events; listeners added or removed during a firing do
// not change the list being called. Any thread may call any operation. The switch works whether
// or not it is started.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/libs/service/service.h"

namespace engine::libs::events {

using EventData = std::any;
using EventCallback = std::function<void(const EventData&)>;

// "listener #<id> was removed".
platform::Error ErrListenerWasRemoved(const std::string& listenerID);

class EventSwitch : public service::BaseService {
 public:
  EventSwitch();

  // Registers `cb` for `event` under `listenerID`, replacing that listener's earlier callback
  // for the event. Fails when the listener was removed while this call was under way.
  platform::Result<void> AddListenerForEvent(const std::string& listenerID, const std::string& event,
                                             EventCallback cb);
  // Removes the listener from every event it registered for.
  void RemoveListener(const std::string& listenerID);
  void RemoveListenerForEvent(const std::string& event, const std::string& listenerID);
  void FireEvent(const std::string& event, const EventData& data);

  // For tests: whether a cell exists for the event, and the events a listener registered for.
  bool HasEventCell(const std::string& event) const;
  std::vector<std::string> ListenerEvents(const std::string& listenerID) const;

 private:
  struct EventCell {
    mutable std::shared_mutex mtx;  // guards listeners
    std::map<std::string, EventCallback> listeners;
  };
  struct EventListener {
    std::string id;
    mutable std::shared_mutex mtx;  // guards removed and events
    bool removed = false;
    std::vector<std::string> events;
  };

  mutable std::shared_mutex mtx_;  // guards eventCells_ and listeners_
  std::map<std::string, std::shared_ptr<EventCell>> eventCells_;
  std::map<std::string, std::shared_ptr<EventListener>> listeners_;
};

}  // namespace engine::libs::events
