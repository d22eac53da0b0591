// An error value that carries the call stack of the code that made it.
#pragma once

#include <string>

#include "platform/error.h"

namespace ipfs::core::commands::e {

struct HandlerError {
  platform::Error Err;
  std::string Stack;

  // "%s in:\n%s": the wrapped error's text, then the stack.
  std::string Error() const { return Err.Text() + " in:\n" + Stack; }
};

HandlerError New(platform::Error err);

}  // namespace ipfs::core::commands::e
