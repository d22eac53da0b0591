// The console streams of a command line: a file descriptor with the name the platform gives it,
// written and read directly, and the queries the command line needs (terminal, width, sync).
// A ConsoleFile belongs to one command line at a time; it does not own its descriptor unless
// told so.
#pragma once

#include <string>

#include "ipfs/cmds/io.h"
#include "platform/http/body_reader.h"

namespace ipfs::cmds::cli {

class ConsoleFile final : public Writer, public platform::http::BodyReader {
 public:
  ConsoleFile(int fd, std::string name, bool owned = false)
      : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~ConsoleFile() override;
  ConsoleFile(const ConsoleFile&) = delete;
  ConsoleFile& operator=(const ConsoleFile&) = delete;

  static ConsoleFile& Stdin();
  static ConsoleFile& Stdout();
  static ConsoleFile& Stderr();

  int fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  platform::Result<void> Write(std::string_view data) override;
  platform::Result<size_t> Read(char* buf, size_t n) override;
  // Flushes to the device. The error keeps the system's errno text.
  platform::Result<void> Sync();
  // True when the descriptor is a character device (a terminal); an inspection failure is
  // returned.
  platform::Result<bool> IsCharDevice() const;
  // The terminal's width in columns, or 80 when it is no terminal.
  int TerminalWidth() const;
  // The errno of the last failed Sync (0 when none).
  int last_sync_errno() const { return sync_errno_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
  int sync_errno_ = 0;
};

// The width of the console behind `w` (80 unless it is a terminal).
int TerminalWidth(Writer& w);

}  // namespace ipfs::cmds::cli
