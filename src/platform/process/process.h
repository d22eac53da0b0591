// Running an outside program and collecting what it printed.
//
// The program is started directly (no shell), so arguments reach it exactly as given. `Start`
// returns once the program runs (or could not be started); `Wait` and `Run` block the calling
// thread until it exits. Each may be called from any thread; one `Child` belongs to one thread.
#pragma once

#include <sys/types.h>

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

// A program that runs. `Wait` reads what it prints (when collected) until it exits and answers
// its outcome; a child dropped without `Wait` is waited for by the destructor, so none is left
// behind as a zombie.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();
  Result<Outcome> Wait();

 private:
  friend Result<Child> Start(const std::string&, const std::vector<std::string>&, const Options&);
  Child(std::string program, pid_t pid, int out) : program_(std::move(program)), pid_(pid), out_(out) {}
  std::string program_;
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the output pipe, when collected
};

// Starts `program` (a path, or a name looked up in PATH when it has no "/") with `args`. A
// program that cannot be started (missing, not executable) is an error naming the program.
Result<Child> Start(const std::string& program, const std::vector<std::string>& args, const Options& options = {});

// `Start`, then `Wait`: any exit status is an Outcome.
Result<Outcome> Run(const std::string& program, const std::vector<std::string>& args,
                    const Options& options = {});

}  // namespace platform::process
