// A logger whose lines (key=value, without times, every level) are kept in memory, for tests
// that check what a component reports.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/logger.h"
#include "platform/log/sink.h"

namespace platform::testing {

struct LogCapture {
  // `loggerKey` names the field that carries the logger's name; empty leaves the name out.
  explicit LogCapture(std::string loggerKey = "") : loggerKey(std::move(loggerKey)) {}

  platform::log::Logger Logger() const {
    platform::log::Core::Options o;
    o.outputs.push_back({sink,
                         std::make_shared<platform::log::KeyValueFormatter>(platform::log::KeyValueFormatter::Options{
                             .time_key = "", .level_key = "level", .message_key = "msg", .logger_key = loggerKey,
                             .time = nullptr}),
                         platform::log::Level::kTrace});
    return platform::log::Logger(std::make_shared<platform::log::Core>(std::move(o)),
                                 {.threshold = platform::log::Level::kTrace});
  }
  bool Has(const std::string& part) const { return sink->Text().find(part) != std::string::npos; }
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  std::string loggerKey;
  std::shared_ptr<platform::log::MemorySink> sink = std::make_shared<platform::log::MemorySink>();
};

}  // namespace platform::testing
