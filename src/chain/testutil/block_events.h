// Test support: the `block_events` rows of the chain event index read back and decoded.
// Included by tests only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/encoding/base64.h"
#include "platform/sql/database.h"

namespace chain::testutil {

struct StoredEvent {
  std::string type;
  std::vector<std::pair<std::string, std::string>> attrs;
  // The value of the first attribute `key`, or "".
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return v;
    return {};
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : attrs) out.push_back(k);
    return out;
  }
};

struct StoredBlock {
  std::string status;
  std::string eventsText;
  std::vector<StoredEvent> events;
  // The events of `type`, in order.
  std::vector<StoredEvent> OfType(const std::string& type) const {
    std::vector<StoredEvent> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
};

inline std::string Unbase64(const std::string& s) {
  auto b = platform::encoding::Base64Decode(s);
  return b ? std::string(b->begin(), b->end()) : std::string("<bad base64>");
}

inline std::optional<StoredBlock> ReadBlock(platform::sql::Database& bl, int64_t height) {
  auto rows = bl.Query("SELECT status, events FROM block_events WHERE blocknum = ?", height);
  if (!rows || rows->empty()) return std::nullopt;
  StoredBlock b;
  b.status = platform::sql::ValueText(rows->rows[0][0]);
  b.eventsText = platform::sql::ValueText(rows->rows[0][1]);
  for (const auto& e : nlohmann::json::parse(b.eventsText)) {
    StoredEvent se;
    se.type = e.value("type", "");
    if (e.contains("attributes")) {
      for (const auto& a : e["attributes"]) {
        se.attrs.emplace_back(Unbase64(a.value("key", "")), Unbase64(a.value("value", "")));
      }
    }
    b.events.push_back(std::move(se));
  }
  return b;
}

inline int64_t Count(platform::sql::Database& bl, const std::string& table) {
  platform::Result<platform::sql::Rows> rows = platform::Err(platform::Error("table"));
  if (table == "block_events") rows = bl.Query("SELECT count(*) FROM block_events");
  if (table == "delegation_slash") rows = bl.Query("SELECT count(*) FROM delegation_slash");
  if (table == "trade_infor") rows = bl.Query("SELECT count(*) FROM trade_infor");
  if (table == "index_height") rows = bl.Query("SELECT count(*) FROM index_height");
  if (!rows || rows->empty()) return -1;
  return std::get<int64_t>(rows->rows[0][0]);
}

}  // namespace chain::testutil
