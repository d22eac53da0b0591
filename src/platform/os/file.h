// Whole-file reads with path errors: "open <path>: <system text>" and "read <path>: ...", whose
// code is the system's error number (compare Error::Code() with ENOENT to find a missing file).
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::os {

Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace platform::os
