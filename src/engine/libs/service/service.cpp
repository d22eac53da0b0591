#include "engine/libs/service/service.h"

namespace engine::libs::service {

using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;

const platform::Error& ErrAlreadyStarted() {
  static const auto* e = new platform::Error("already started");
  return *e;
}
const platform::Error& ErrAlreadyStopped() {
  static const auto* e = new platform::Error("already stopped");
  return *e;
}
const platform::Error& ErrNotStarted() {
  static const auto* e = new platform::Error("not started");
  return *e;
}

BaseService::BaseService(log::LoggerPtr logger, std::string name)
    : logger_(logger ? std::move(logger) : log::NewNopLogger()), name_(std::move(name)),
      quit_(QuitSignal::Make()) {}

bool BaseService::IsRunning() const {
  return started_.load() == 1 && stopped_.load() == 0;
}

platform::Result<void> BaseService::OnReset() {
  throw platform::Panic("The service cannot be reset");
}

QuitSignal BaseService::Quit() const {
  ScopedLock lock(quitMu_);
  return quit_;
}

void BaseService::Wait() const { Quit().Recv(); }

platform::Result<void> BaseService::Start() {
  uint32_t expected = 0;
  if (started_.compare_exchange_strong(expected, 1)) {
    if (stopped_.load() == 1) {
      logger_->Error("Not starting " + name_ + " -- already stopped", {"impl", String()});
      started_.store(0);
      return platform::Err(ErrAlreadyStopped());
    }
    logger_->Info("Starting " + name_, {"impl", String()});
    auto res = OnStart();
    if (!res) {
      started_.store(0);
      return res;
    }
    return {};
  }
  logger_->Debug("Not starting " + name_ + " -- already started", {"impl", String()});
  return platform::Err(ErrAlreadyStarted());
}

platform::Result<void> BaseService::Stop() {
  uint32_t expected = 0;
  if (stopped_.compare_exchange_strong(expected, 1)) {
    if (started_.load() == 0) {
      logger_->Error("Not stopping " + name_ + " -- have not been started yet", {"impl", String()});
      stopped_.store(0);
      return platform::Err(ErrNotStarted());
    }
    logger_->Info("Stopping " + name_, {"impl", String()});
    OnStop();
    Quit().Close();
    return {};
  }
  logger_->Debug("Stopping " + name_ + " (ignoring: already stopped)", {"impl", String()});
  return platform::Err(ErrAlreadyStopped());
}

platform::Result<void> BaseService::Reset() {
  uint32_t expected = 1;
  if (!stopped_.compare_exchange_strong(expected, 0)) {
    logger_->Debug("Can't reset " + name_ + ". Not stopped", {"impl", String()});
    return platform::Err("can't reset running " + name_);
  }
  expected = 1;
  started_.compare_exchange_strong(expected, 0);
  {
    ScopedLock lock(quitMu_);
    quit_ = QuitSignal::Make();
  }
  return OnReset();
}

}  // namespace engine::libs::service
