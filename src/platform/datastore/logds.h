// The logging wrapper: passes every operation to the datastore it wraps and writes one debug
// line per operation, "<name>: <Operation> <key>", so the traffic of one store can be followed
// in the node's log. The name is "LogDatastore" when none is given. Thread-safe as the wrapped
// store is.
#pragma once

#include <memory>
#include <string>

#include "platform/datastore/forwarding.h"
#include "platform/log/logger.h"

namespace platform::datastore {

class LogDatastore final : public ForwardingDatastore {
 public:
  LogDatastore(std::shared_ptr<Datastore> child, std::string name, log::Logger logger);

  const std::string& Name() const { return name_; }

 private:
  uint64_t Begin(ForwardedOp op, std::string_view key) override;

  std::string name_;
  log::Logger logger_;
};

}  // namespace platform::datastore
