#include "engine/libs/log/filter.h"

#include <memory>

namespace engine::libs::log {
namespace {

class Filter : public Logger {
 public:
  Filter(LoggerPtr next, uint8_t allowed, uint8_t initiallyAllowed,
         std::shared_ptr<const FilterConfig> cfg)
      : next_(std::move(next)), allowed_(allowed), initiallyAllowed_(initiallyAllowed),
        cfg_(std::move(cfg)) {}

  void Debug(std::string_view msg, const KeyVals& kv) const override {
    if (allowed_ & kLevelDebug) next_->Debug(msg, kv);
  }
  void Info(std::string_view msg, const KeyVals& kv) const override {
    if (allowed_ & kLevelInfo) next_->Info(msg, kv);
  }
  void Error(std::string_view msg, const KeyVals& kv) const override {
    if (allowed_ & kLevelError) next_->Error(msg, kv);
  }
  bool Enabled(uint8_t level) const override { return (allowed_ & level) != 0 && next_->Enabled(level); }
  LoggerPtr With(const KeyVals& kv) const override {
    bool keySeen = false;
    for (ptrdiff_t i = static_cast<ptrdiff_t>(kv.size()) - 2; i >= 0; i -= 2) {
      for (const auto& [pair, level] : cfg_->allowedKeyvals) {
        if (kv[static_cast<size_t>(i)] == pair.first) {
          keySeen = true;
          if (kv[static_cast<size_t>(i) + 1] == pair.second) {
            return std::make_shared<Filter>(next_->With(kv), level, initiallyAllowed_, cfg_);
          }
        }
      }
    }
    uint8_t allowed = keySeen ? initiallyAllowed_ : allowed_;
    return std::make_shared<Filter>(next_->With(kv), allowed, initiallyAllowed_, cfg_);
  }

 private:
  LoggerPtr next_;
  uint8_t allowed_;
  uint8_t initiallyAllowed_;
  std::shared_ptr<const FilterConfig> cfg_;
};

Option SetAllowed(uint8_t bits) {
  return [bits](FilterConfig& c) { c.allowed = bits; };
}

Option SetWith(Value key, Value value, uint8_t bits) {
  return [key = std::move(key), value = std::move(value), bits](FilterConfig& c) {
    for (auto& entry : c.allowedKeyvals) {
      if (entry.first.first == key && entry.first.second == value) {
        entry.second = bits;
        return;
      }
    }
    c.allowedKeyvals.push_back({{key, value}, bits});
  };
}

constexpr uint8_t kDebugSet = kLevelDebug | kLevelInfo | kLevelError;
constexpr uint8_t kInfoSet = kLevelInfo | kLevelError;
constexpr uint8_t kErrorSet = kLevelError;

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  return out + "]";
}

class TracingLogger : public Logger {
 public:
  explicit TracingLogger(LoggerPtr next) : next_(std::move(next)) {}
  // Errors of this runtime carry no stack traces; their detailed form is their full text, so
  // the pairs pass through as they are.
  void Debug(std::string_view msg, const KeyVals& kv) const override { next_->Debug(msg, kv); }
  void Info(std::string_view msg, const KeyVals& kv) const override { next_->Info(msg, kv); }
  void Error(std::string_view msg, const KeyVals& kv) const override { next_->Error(msg, kv); }
  bool Enabled(uint8_t level) const override { return next_->Enabled(level); }
  LoggerPtr With(const KeyVals& kv) const override {
    return std::make_shared<TracingLogger>(next_->With(kv));
  }

 private:
  LoggerPtr next_;
};

}  // namespace

Option AllowDebug() { return SetAllowed(kDebugSet); }
Option AllowInfo() { return SetAllowed(kInfoSet); }
Option AllowError() { return SetAllowed(kErrorSet); }
Option AllowNone() { return SetAllowed(0); }

platform::Result<Option> AllowLevel(std::string_view lvl) {
  if (lvl == "debug") return AllowDebug();
  if (lvl == "info") return AllowInfo();
  if (lvl == "error") return AllowError();
  if (lvl == "none") return AllowNone();
  return platform::Err("expected either \"info\", \"debug\", \"error\" or \"none\" level, given " +
                       std::string(lvl));
}

Option AllowDebugWith(Value key, Value value) { return SetWith(std::move(key), std::move(value), kDebugSet); }
Option AllowInfoWith(Value key, Value value) { return SetWith(std::move(key), std::move(value), kInfoSet); }
Option AllowErrorWith(Value key, Value value) { return SetWith(std::move(key), std::move(value), kErrorSet); }
Option AllowNoneWith(Value key, Value value) { return SetWith(std::move(key), std::move(value), 0); }

LoggerPtr NewFilter(LoggerPtr next, const std::vector<Option>& options) {
  auto cfg = std::make_shared<FilterConfig>();
  for (const auto& opt : options) opt(*cfg);
  uint8_t allowed = cfg->allowed;
  return std::make_shared<Filter>(std::move(next), allowed, allowed, std::move(cfg));
}

platform::Result<LoggerPtr> ParseLogLevel(std::string_view lvl, LoggerPtr logger,
                                          std::string_view defaultLogLevelValue) {
  if (lvl.empty()) return platform::Err("empty log level");
  std::string l(lvl);
  if (l.find(':') == std::string::npos) l = "*:" + l;

  std::vector<std::string> list = Split(l, ',');
  std::vector<Option> options;
  bool isDefaultLogLevelSet = false;
  for (const auto& item : list) {
    std::vector<std::string> parts = Split(item, ':');
    if (parts.size() != 2) {
      return platform::Err("expected list in a form of \"module:level\" pairs, given pair " + item +
                           ", list " + ListText(list));
    }
    const std::string& module = parts[0];
    const std::string& level = parts[1];
    if (module == "*") {
      auto opt = AllowLevel(level);
      if (!opt) {
        return platform::Err(platform::Error::Wrap(
            opt.error(), "Failed to parse default log level (pair " + item + ", list " + l + ")"));
      }
      options.push_back(*opt);
      isDefaultLogLevelSet = true;
      continue;
    }
    if (level == "debug") options.push_back(AllowDebugWith("module", module));
    else if (level == "info") options.push_back(AllowInfoWith("module", module));
    else if (level == "error") options.push_back(AllowErrorWith("module", module));
    else if (level == "none") options.push_back(AllowNoneWith("module", module));
    else
      return platform::Err("expected either \"info\", \"debug\", \"error\" or \"none\" log level, given " +
                           level + " (pair " + item + ", list " + ListText(list) + ")");
  }
  if (!isDefaultLogLevelSet) {
    auto opt = AllowLevel(defaultLogLevelValue);
    if (!opt) return std::unexpected(opt.error());
    options.push_back(*opt);
  }
  return NewFilter(std::move(logger), options);
}

LoggerPtr NewTracingLogger(LoggerPtr next) { return std::make_shared<TracingLogger>(std::move(next)); }

}  // namespace engine::libs::log
