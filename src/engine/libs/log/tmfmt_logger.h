// The engine's line writer and its plain-text logger.
//
// `PairLogger` is the lower-level logger that takes one flat pair list per line.
// `NewTMFmtLogger` writes each pair list as one line: level letter, local time, the message
// filled to 44 characters, "module=" when a module is given, then the remaining pairs in the
// key=value format (values quoted when they hold blanks, "=", quotes or invalid UTF-8). Each line
// is built in memory and handed to the writer in one call.
//
// `NewTMLogger` is the `Logger` over it: the pairs reach the line in the order level, bound
// pairs, message, the call's pairs; on a terminal each line is coloured by its level. A line
// that cannot be encoded or written is replaced by an error line carrying "err".
#pragma once

#include <memory>

#include "engine/libs/log/logger.h"
#include "engine/libs/log/writer.h"

namespace engine::libs::log {

class PairLogger {
 public:
  virtual ~PairLogger() = default;
  virtual platform::Result<void> Log(const KeyVals& keyvals) const = 0;
};
using PairLoggerPtr = std::shared_ptr<const PairLogger>;

// The line writer over `w`, which must accept concurrent writes (see NewSyncWriter).
PairLoggerPtr NewTMFmtLogger(WriterPtr w);

// The plain-text logger over `w`, which must accept concurrent writes.
LoggerPtr NewTMLogger(WriterPtr w);

// Encodes one line exactly as the line writer does, without writing it (used by the writer and
// by tests). Raises platform::Panic for the caller faults described in the logger's contract.
platform::Result<std::string> FormatLine(const KeyVals& keyvals);

}  // namespace engine::libs::log
