#include "engine/consensus/ticker.h"

#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/gotext/duration.h"

namespace engine::consensus {

DefaultTimeoutTicker::DefaultTimeoutTicker()
    : libs::service::BaseService(nullptr, "TimeoutTicker"),
      logger_(libs::log::NewNopLogger()),
      tickChan_(platform::concurrency::Chan<TimeoutInfo>::Make(kTickTockBufferSize)),
      tockChan_(platform::concurrency::Chan<TimeoutInfo>::Make(kTickTockBufferSize)),
      quit_(platform::concurrency::Chan<platform::concurrency::Empty>::Make()) {}

DefaultTimeoutTicker::~DefaultTimeoutTicker() {
  if (IsRunning()) (void)Stop();
  routine_.Join();
  deliveries_.JoinAll();
}

void DefaultTimeoutTicker::SetLogger(libs::log::LoggerPtr logger) {
  logger_ = logger ? logger : libs::log::NewNopLogger();
  BaseService::SetLogger(logger_);
}

platform::Result<void> DefaultTimeoutTicker::OnStart() {
  routine_ = platform::concurrency::Thread("timeout-ticker", [this] { timeoutRoutine(); });
  return {};
}

void DefaultTimeoutTicker::OnStop() {
  quit_.Close();
  routine_.Join();
  // Deliveries still waiting for room give up on the quit signal.
  deliveries_.JoinAll();
}

void DefaultTimeoutTicker::timeoutRoutine() {
  logger_->Debug("Starting timeout routine");
  TimeoutInfo ti;  // the accepted request, all zero at first
  platform::concurrency::Timer timer(std::chrono::hours(24 * 365));
  auto stopTimer = [&] {
    if (!timer.Stop()) {
      if (!timer.C().TryRecv()) logger_->Debug("Timer already stopped");
    }
  };
  stopTimer();
  auto fmtTi = [](const TimeoutInfo& t) { return t.String(); };
  for (;;) {
    bool quit = false;
    platform::concurrency::Select()
        .Recv(tickChan_,
              [&](TimeoutInfo newti) {
                logger_->Debug("Received tick", {"old_ti", fmtTi(ti), "new_ti", fmtTi(newti)});
                if (newti.Height < ti.Height) return;
                if (newti.Height == ti.Height) {
                  if (newti.Round < ti.Round) return;
                  if (newti.Round == ti.Round && uint8_t(ti.Step) > 0 && uint8_t(newti.Step) <= uint8_t(ti.Step)) return;
                }
                stopTimer();
                ti = newti;
                timer.Reset(std::chrono::nanoseconds(ti.Duration));
                logger_->Debug("Scheduled timeout", {"dur", platform::gotext::FormatDuration(ti.Duration), "height",
                                                     ti.Height, "round", ti.Round, "step", types::StepString(ti.Step)});
              })
        .Recv(timer.C(),
              [&] {
                logger_->Info("Timed out", {"dur", platform::gotext::FormatDuration(ti.Duration), "height", ti.Height,
                                            "round", ti.Round, "step", types::StepString(ti.Step)});
                auto out = tockChan_;
                auto q = quit_;
                TimeoutInfo copy = ti;
                deliveries_.Go("timeout-tock", [out, q, copy] {
                  platform::concurrency::Select().Send(out, copy).Recv(q).Run();
                });
              })
        .Recv(quit_, [&] { quit = true; })
        .Run();
    if (quit) return;
  }
}

}  // namespace engine::consensus
