// The life cycle of every long-lived engine component: started once, stopped once, optionally
// reset to be started again, with a quit signal that fires when the service stops.
//
// A component derives from `BaseService` and overrides only the hooks it needs (`OnStart`,
// `OnStop`, `OnReset`). `Start`, `Stop` and `Reset` may be called from any thread: an atomic
// compare-and-swap decides which caller runs a hook, so exactly one `Start` runs `OnStart` and
// exactly one `Stop` runs `OnStop` and then fires the quit signal. No lock is held while a hook
// runs. Misuse (double start, double stop, stop before start, reset while running) changes
// nothing and is answered with the shared error values below.
#pragma once

#include <atomic>
#include <string>

#include "engine/libs/log/logger.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace engine::libs::service {

using QuitSignal = platform::concurrency::Chan<platform::concurrency::Empty>;

// Shared error values; compare with Error::Is.
const platform::Error& ErrAlreadyStarted();  // "already started"
const platform::Error& ErrAlreadyStopped();  // "already stopped"
const platform::Error& ErrNotStarted();      // "not started"

class Service {
 public:
  virtual ~Service() = default;
  virtual bool IsRunning() const = 0;
  virtual platform::Result<void> OnReset() = 0;
  virtual platform::Result<void> OnStart() = 0;
  virtual void OnStop() = 0;
  // The signal (a channel closed once) that fires when the service stops.
  virtual QuitSignal Quit() const = 0;
  virtual platform::Result<void> Reset() = 0;
  virtual void SetLogger(log::LoggerPtr logger) = 0;
  virtual platform::Result<void> Start() = 0;
  virtual platform::Result<void> Stop() = 0;
  virtual std::string String() const = 0;
};

class BaseService : public Service {
 public:
  // A null logger becomes the logger that discards everything.
  BaseService(log::LoggerPtr logger, std::string name);

  bool IsRunning() const override;
  // Default hooks: starting and stopping do nothing; a reset is a programming error that
  // raises "The service cannot be reset".
  platform::Result<void> OnReset() override;
  platform::Result<void> OnStart() override { return {}; }
  void OnStop() override {}
  QuitSignal Quit() const override;
  platform::Result<void> Reset() override;
  // Not synchronised: call it before the service is shared.
  void SetLogger(log::LoggerPtr logger) override { logger_ = std::move(logger); }
  platform::Result<void> Start() override;
  platform::Result<void> Stop() override;
  std::string String() const override { return name_; }

  // Blocks until the quit signal fires.
  void Wait() const;

 protected:
  const log::LoggerPtr& Logger() const { return logger_; }

 private:
  log::LoggerPtr logger_;
  std::string name_;
  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  mutable platform::concurrency::Mutex quitMu_;
  QuitSignal quit_ GUARDED_BY(quitMu_);
};

}  // namespace engine::libs::service
