#include "engine/rpc/core/types/responses.h"

#include "engine/types/codec.h"
#include "engine/types/events.h"
#include "platform/amino/codec.h"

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

}  // namespace engine::rpc::core::types
