// Result records of the event routes (subscribe, unsubscribe, unsubscribe_all) and the record
// that carries each event to a subscriber.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/events.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace engine::rpc::core::types {

// An event's keys and their values ("tm.event" -> ["NewBlock"], "tx.height" -> ["5"], ...),
// written as a JSON object with sorted keys; an empty map is null.
struct EventsMap {
  std::map<std::string, std::vector<std::string>> Map;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view text);
  bool empty() const { return Map.empty(); }
};

struct ResultEvent {
  std::string Query;  // the query as the subscriber sent it
  std::shared_ptr<const engine::types::TMEventData> Data;
  EventsMap Events;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultEvent", a::Field(1, "query", &ResultEvent::Query),
                     a::Field(2, "data", &ResultEvent::Data),
                     a::Field(3, "events", &ResultEvent::Events));
  }
};

struct ResultSubscribe {
  static constexpr auto AminoFields() { return platform::amino::Fields("core_types.ResultSubscribe"); }
};

struct ResultUnsubscribe {
  static constexpr auto AminoFields() {
    return platform::amino::Fields("core_types.ResultUnsubscribe");
  }
};

}  // namespace engine::rpc::core::types
