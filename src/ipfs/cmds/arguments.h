// Arguments read line by line from a request body or standard input. A line ends at a line
// feed, with one carriage return before it dropped; a last line without a line feed still
// counts. One reader belongs to one command run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipfs/cmds/io.h"
#include "platform/error.h"
#include "platform/http/body_reader.h"

namespace ipfs::cmds {

class StdinArguments : public platform::http::BodyReader {
 public:
  // The source; closed by Close.
  explicit StdinArguments(std::shared_ptr<platform::http::BodyReader> source);

  const std::string& Argument() const { return argument_; }
  platform::Result<void> Close();
  // The read error that ended the arguments; the end of the stream is no error.
  std::optional<platform::Error> Err() const;
  // Raw bytes after what Scan consumed.
  platform::Result<size_t> Read(char* buf, size_t n) override;
  // Reads the next line; false at the end or after an error.
  bool Scan();
  // Copies all remaining bytes to `w`.
  platform::Result<uint64_t> WriteTo(Writer& w);

 private:
  // Longest accepted line: a line longer than this is an error, not a growing buffer.
  static constexpr size_t kMaxLine = 16 << 20;
  bool Fill();

  std::string argument_;
  std::optional<platform::Error> err_;
  bool eof_ = false;
  std::string buf_;
  size_t pos_ = 0;
  std::shared_ptr<platform::http::BodyReader> source_;
};

}  // namespace ipfs::cmds
