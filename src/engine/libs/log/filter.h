// The level filter: lets a line through when its level is allowed, with a level per bound
// key/value pair (usually per "module") chosen once, when a component binds the pair with `With`.
// `ParseLogLevel` builds such a filter from a level list like "main:info,state:info,*:error".
// Filters are immutable and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/libs/log/logger.h"

namespace engine::libs::log {

struct FilterConfig {
  uint8_t allowed = 0;
  // (key, value) -> level set, in the order the options were given; a later option for the
  // same pair replaces the earlier entry.
  std::vector<std::pair<std::pair<Value, Value>, uint8_t>> allowedKeyvals;
};

using Option = std::function<void(FilterConfig&)>;

Option AllowDebug();  // debug, info and error
Option AllowInfo();   // info and error
Option AllowError();
Option AllowNone();
// "debug", "info", "error" or "none"; any other text is an error.
platform::Result<Option> AllowLevel(std::string_view lvl);

Option AllowDebugWith(Value key, Value value);
Option AllowInfoWith(Value key, Value value);
Option AllowErrorWith(Value key, Value value);
Option AllowNoneWith(Value key, Value value);

// A filter over `next`; without a level option nothing is allowed.
LoggerPtr NewFilter(LoggerPtr next, const std::vector<Option>& options);

// A filter over `logger` from a level list; `defaultLogLevelValue` applies when the list names
// no "*" entry.
platform::Result<LoggerPtr> ParseLogLevel(std::string_view lvl, LoggerPtr logger,
                                          std::string_view defaultLogLevelValue);

// Passes every call on to `next`; errors are written in their detailed form.
LoggerPtr NewTracingLogger(LoggerPtr next);

}  // namespace engine::libs::log
