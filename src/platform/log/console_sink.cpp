#include "platform/log/console_sink.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdio>

namespace platform::log {

ConsoleSink::ConsoleSink(Stream stream) {
  if (stream == Stream::kStdout) {
    impl_ = std::make_unique<spdlog::sinks::stdout_sink_mt>();
    terminal_ = isatty(fileno(stdout)) == 1;
  } else {
    impl_ = std::make_unique<spdlog::sinks::stderr_sink_mt>();
    terminal_ = isatty(fileno(stderr)) == 1;
  }
  // Our lines arrive finished, line feed included: spdlog only copies the payload.
  impl_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string()));
}

ConsoleSink::~ConsoleSink() = default;

Result<void> ConsoleSink::Write(std::string_view line) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(),
                               spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  try {
    impl_->log(msg);
  } catch (const std::exception& e) {
    return Err(std::string("console write: ") + e.what());
  }
  return {};
}

Result<void> ConsoleSink::Flush() {
  impl_->flush();
  return {};
}

}  // namespace platform::log
