// Byte sinks for the encoders. A `Writer` takes bytes in order and reports the first failure;
// the HTTP reply, the console and tests each provide one. One writer belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ipfs::cmds {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::Result<void> Write(std::string_view data) = 0;
};

// Collects everything written into a text.
class StringWriter final : public Writer {
 public:
  platform::Result<void> Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }
  void clear() { out_.clear(); }

 private:
  std::string out_;
};

}  // namespace ipfs::cmds
