// Standard output or standard error. Lines go through spdlog's console sinks, which share one
// process-wide console lock, so lines written by different sinks to the console never mix.
#pragma once

#include <memory>

#include "platform/log/sink.h"

namespace spdlog::sinks {
class sink;
}

namespace platform::log {

class ConsoleSink : public Sink {
 public:
  enum class Stream { kStdout, kStderr };
  explicit ConsoleSink(Stream stream);
  ~ConsoleSink() override;

  Result<void> Write(std::string_view line) override;
  Result<void> Flush() override;
  bool IsTerminal() const override { return terminal_; }

 private:
  std::unique_ptr<spdlog::sinks::sink> impl_;
  bool terminal_ = false;
};

}  // namespace platform::log
