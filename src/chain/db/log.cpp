#include "chain/db/log.h"

#include <mutex>

namespace chain::db {

namespace {
std::mutex g_mu;
engine::libs::log::LoggerPtr& Current() {
  static engine::libs::log::LoggerPtr logger = engine::libs::log::NewNopLogger();  // guarded by g_mu
  return logger;
}
}  // namespace

engine::libs::log::LoggerPtr IndexLog() {
  std::lock_guard lock(g_mu);
  return Current();
}

void SetIndexLog(engine::libs::log::LoggerPtr logger) {
  std::lock_guard lock(g_mu);
  Current() = logger ? std::move(logger) : engine::libs::log::NewNopLogger();
}

}  // namespace chain::db
