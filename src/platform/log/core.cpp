#include "platform/log/core.h"

#include <cstdio>
#include <string>

namespace platform::log {
namespace {

// One reusable line buffer per thread. A nested write on the same thread (a sink that logs)
// finds the slot empty and uses a buffer of its own.
thread_local std::string tls_buffer;

}  // namespace

Core::Core(Options options)
    : outputs_(std::move(options.outputs)),
      clock_(options.clock ? std::move(options.clock) : SystemClock()),
      on_error_(std::move(options.on_error)) {
  for (const Output& o : outputs_) {
    if (o.min_level < min_level_) min_level_ = o.min_level;
  }
  if (!on_error_) {
    auto clock = clock_;
    on_error_ = [clock](const Error& e) {
      std::string t;
      AppendIsoMillis(t, clock->Now(), Zone::Local());
      std::fprintf(stderr, "%s write error: %s\n", t.c_str(), e.Text().c_str());
    };
  }
}

Result<void> Core::Write(const Record& record) const {
  if (record.level < min_level_ || record.level == Level::kOff) return {};
  std::string buf;
  buf.swap(tls_buffer);
  Result<void> first;
  const Formatter* formatted_by = nullptr;
  bool formatted_ok = false;
  for (const Output& o : outputs_) {
    if (record.level < o.min_level || !o.sink || !o.formatter) continue;
    if (o.formatter.get() != formatted_by) {
      buf.clear();
      formatted_by = o.formatter.get();
      auto r = o.formatter->Format(record, buf);
      formatted_ok = r.has_value();
      if (!formatted_ok) {
        on_error_(r.error());
        if (first) first = r;
      }
    }
    if (!formatted_ok) continue;
    if (auto r = o.sink->Write(buf); !r) {
      on_error_(r.error());
      if (first) first = r;
    }
  }
  if (buf.capacity() <= 64 * 1024) {
    buf.clear();
    buf.swap(tls_buffer);
  }
  return first;
}

Result<void> Core::Flush() const {
  Result<void> first;
  for (const Output& o : outputs_) {
    if (!o.sink) continue;
    if (auto r = o.sink->Flush(); !r && first) first = r;
  }
  return first;
}

}  // namespace platform::log
