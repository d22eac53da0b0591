#include "platform/datastore/logds.h"

#include <fmt/format.h>

namespace platform::datastore {

LogDatastore::LogDatastore(std::shared_ptr<Datastore> child, std::string name, log::Logger logger)
    : ForwardingDatastore(std::move(child)),
      name_(name.empty() ? "LogDatastore" : std::move(name)),
      logger_(std::move(logger)) {}

uint64_t LogDatastore::Begin(ForwardedOp op, std::string_view key) {
  if (!logger_.Enabled(log::Level::kDebug)) return 0;
  if (key.empty()) {
    logger_.Debug(fmt::format("{}: {}", name_, ForwardedOpName(op)));
  } else {
    logger_.Debug(fmt::format("{}: {} {}", name_, ForwardedOpName(op), key));
  }
  return 0;
}

}  // namespace platform::datastore
