#include "engine/rpc/core/types/responses.h"

#include "engine/types/codec.h"
#include "engine/types/events.h"
#include "platform/amino/codec.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace engine::rpc::core::types {

void RegisterAmino(platform::amino::Codec& cdc) {
  engine::types::RegisterEventDatas(cdc);
  engine::types::RegisterBlockAmino(cdc);
}

bool TxIndexEnabled(const ResultStatus* status) {
  return status != nullptr && status->NodeInfo.Other.TxIndex == "on";
}

MonitorStatus MonitorStatus::From(const libs::flowrate::Status& s) {
  MonitorStatus m;
  m.Active = s.Active;
  m.Start = platform::gotext::Time::UnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.Start.time_since_epoch()).count());
  m.Duration = s.Duration.count();
  m.Idle = s.Idle.count();
  m.Bytes = s.Bytes;
  m.Samples = s.Samples;
  m.InstRate = s.InstRate;
  m.CurRate = s.CurRate;
  m.AvgRate = s.AvgRate;
  m.PeakRate = s.PeakRate;
  m.BytesRem = s.BytesRem;
  m.TimeRem = s.TimeRem.count();
  m.Progress = s.Progress.value;
  return m;
}

ConnectionStatus ConnectionStatus::From(const p2p::conn::ConnectionStatus& s) {
  ConnectionStatus c;
  c.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(s.Duration).count();
  c.SendMonitor = MonitorStatus::From(s.SendMonitor);
  c.RecvMonitor = MonitorStatus::From(s.RecvMonitor);
  for (const auto& ch : s.Channels) {
    c.Channels.push_back({ch.ID, ch.SendQueueCapacity, ch.SendQueueSize, ch.Priority, ch.RecentlySent});
  }
  return c;
}

platform::Result<std::string> EventsMap::MarshalJSON() const {
  platform::json::Writer w;
  if (m.empty()) {
    w.Null();
    return w.Finish();
  }
  w.BeginObject();
  for (const auto& [k, vs] : m) {
    w.Key(k);
    w.BeginArray();
    for (const auto& v : vs) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

platform::Result<void> EventsMap::UnmarshalJSON(std::string_view s) {
  m.clear();
  auto n = platform::json::Parse(s);
  if (!n) return std::unexpected(n.error());
  if (n->IsNull()) return {};
  if (n->kind != platform::json::Node::Kind::kObject) {
    return platform::Err("cannot decode JSON " + std::string(n->KindName()) + " into map of event values");
  }
  for (const auto& member : n->children) {
    auto& out = m[member.key];
    if (member.IsNull()) continue;
    if (member.kind != platform::json::Node::Kind::kArray) {
      return platform::Err("cannot decode JSON " + std::string(member.KindName()) + " into list of event values");
    }
    for (const auto& v : member.children) {
      if (v.kind != platform::json::Node::Kind::kString) {
        return platform::Err("cannot decode JSON " + std::string(v.KindName()) + " into event value");
      }
      out.push_back(v.text);
    }
  }
  return {};
}

}  // namespace engine::rpc::core::types
