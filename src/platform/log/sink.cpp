#include "platform/log/sink.h"

namespace platform::log {

Result<void> FunctionSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  return fn_(line);
}

Result<void> MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string s;
  for (const auto& l : lines_) s += l;
  return s;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace platform::log
