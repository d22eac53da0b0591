#include "ipfs/core/commands/e/e.h"

#include <execinfo.h>

#include <cstdlib>

namespace ipfs::core::commands::e {

HandlerError New(platform::Error err) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string stack;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) {  // the first frame is this function
      stack += names[i];
      stack += "\n";
    }
    std::free(names);
  }
  return HandlerError{std::move(err), std::move(stack)};
}

}  // namespace ipfs::core::commands::e
