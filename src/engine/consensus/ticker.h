// The consensus time-out ticker: one timer for the step the state machine is in. A request for a
// later height, round or step replaces the pending one; one for an earlier (or, once a step is
// accepted, the same) height, round and step is dropped. A fired time-out is delivered on
// Chan() by a short task of its own, so the ticker's thread never waits on a slow consumer.
// ScheduleTimeout may be called from any thread; it blocks while ten requests are waiting.
#pragma once

#include "engine/consensus/wal.h"
#include "engine/libs/log/logger.h"
#include "engine/libs/service/service.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"

namespace engine::consensus {

inline constexpr size_t kTickTockBufferSize = 10;

class TimeoutTicker {
 public:
  virtual ~TimeoutTicker() = default;
  virtual platform::concurrency::Chan<TimeoutInfo> Chan() const = 0;
  virtual void ScheduleTimeout(const TimeoutInfo& ti) = 0;
  virtual void SetLogger(libs::log::LoggerPtr logger) = 0;
  virtual platform::Result<void> Start() = 0;
  virtual platform::Result<void> Stop() = 0;
};

class DefaultTimeoutTicker final : public TimeoutTicker, public libs::service::BaseService {
 public:
  DefaultTimeoutTicker();
  ~DefaultTimeoutTicker() override;

  platform::concurrency::Chan<TimeoutInfo> Chan() const override { return tockChan_; }
  void ScheduleTimeout(const TimeoutInfo& ti) override { tickChan_.Send(ti); }
  void SetLogger(libs::log::LoggerPtr logger) override;
  platform::Result<void> Start() override { return BaseService::Start(); }
  platform::Result<void> Stop() override { return BaseService::Stop(); }

  platform::Result<void> OnStart() override;
  void OnStop() override;

 private:
  void timeoutRoutine();

  libs::log::LoggerPtr logger_;
  platform::concurrency::Chan<TimeoutInfo> tickChan_;
  platform::concurrency::Chan<TimeoutInfo> tockChan_;
  platform::concurrency::Chan<platform::concurrency::Empty> quit_;
  platform::concurrency::Thread routine_;
  platform::concurrency::ThreadGroup deliveries_;
};

}  // namespace engine::consensus
