// The server options that register in place or wrap a child multiplexer: the client-version
// check, "/version", the event-log stream "/logs", the lock-contention sampling switch, the
// fixed redirects with the web interface's paths, and the process-wide debug pages.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ipfs/core/corehttp/corehttp.h"

namespace ipfs::core::corehttp {

// "api version mismatch".
const platform::Error& errAPIVersionMismatch();

// Wraps a child multiplexer: a request below "/api/v0/" other than the command "version" whose
// User-Agent names this node software with another agent text gets 400
// "api version mismatch (<ours> != <theirs>)".
ServeOption CheckVersionOption();

// "/version": the commit, the client version and the protocol version, one line each.
ServeOption VersionOption();

// "/logs": every event record of the process-wide event log, until a write to the client fails
// or the client goes away.
ServeOption LogOption();

// `path` (POST with "fraction"): sets the process's lock-contention sampling rate.
ServeOption MutexFractionOption(const std::string& path);
// The rate the switch set last (0: not recording). A negative value leaves it unchanged.
int MutexProfileFraction();
void SetMutexProfileFraction(int rate);

// "/<path>/" (or "/" for an empty path) and everything below it: 302 to `redirect`.
ServeOption RedirectOption(const std::string& path, const std::string& redirect);

// The gateway paths of the web interface's versions, newest first.
const std::vector<std::string>& WebUIPaths();
// "webui" redirected to the newest web interface.
ServeOption WebUIOption();

// The process-wide debug pages mounted at `path`: "/debug/vars" (the process's figures from
// /proc as JSON) and "/debug/pprof/" (profiling is not available in this build: 501).
ServeOption defaultMux(const std::string& path);

}  // namespace ipfs::core::corehttp
