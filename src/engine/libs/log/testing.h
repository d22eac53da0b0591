// Test helper: a log writer that keeps every line written to it, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/libs/log/writer.h"
#include "platform/concurrency/mutex.h"

namespace engine::libs::log::testing {

class CaptureWriter : public Writer {
 public:
  platform::Result<void> Write(std::string_view data) override {
    platform::concurrency::ScopedLock lock(mu_);
    lines.emplace_back(data);
    return {};
  }
  // Read only once the loggers writing here are done.
  std::vector<std::string> lines;

 private:
  platform::concurrency::Mutex mu_;
};

}  // namespace engine::libs::log::testing
