// Running an outside program to completion and collecting what it printed.
//
// The program is started directly (no shell), so arguments reach it exactly as given. `Run`
// blocks the calling thread until the program exits; it may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::process {

struct Outcome {
  // Exit status when the program exited; -1 when a signal ended it.
  int exit_code = 0;
  // Standard output and standard error interleaved as written (when collected).
  std::string output;
};

struct Options {
  // Collect standard output and standard error; otherwise both go to /dev/null.
  bool collect_output = true;
};

// Runs `program` (a path, or a name looked up in PATH when it has no "/") with `args`. A program
// that cannot be started is an error naming the program; any exit status is an Outcome.
Result<Outcome> Run(const std::string& program, const std::vector<std::string>& args,
                    const Options& options = {});

}  // namespace platform::process
