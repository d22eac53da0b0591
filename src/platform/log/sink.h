// A sink receives finished lines and puts them somewhere. Every sink may be written from many
// threads at once and writes each line whole: lines of different threads never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one line (its line feed included). An error means the line is lost.
  virtual Result<void> Write(std::string_view line) = 0;
  virtual Result<void> Flush() { return {}; }
  // True when the destination is a terminal (formatters may then colour lines).
  virtual bool IsTerminal() const { return false; }
};

// Hands every line to a function, one call at a time.
class FunctionSink : public Sink {
 public:
  using Fn = std::function<Result<void>(std::string_view)>;
  explicit FunctionSink(Fn fn) : fn_(std::move(fn)) {}
  Result<void> Write(std::string_view line) override;

 private:
  std::mutex mu_;
  Fn fn_;  // called under mu_
};

// Keeps every line in memory, for tests and in-process inspection.
class MemorySink : public Sink {
 public:
  Result<void> Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // All lines joined as written.
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace platform::log
