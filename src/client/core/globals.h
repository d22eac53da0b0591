// The process-wide values that the local API's handlers and the client's workers share. Each is
// an atomic or a guarded text, so any thread may read or write it at any time; a write replaces
// the whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace client::core {

// The IPFS repository folder in use.
std::string NowRepoPath();
void SetNowRepoPath(std::string path);

// The byte limit of the automatic pinning.
inline std::atomic<int64_t> NowRepoLimit{0};
// The mining switch, read at start from the setting "mint".
inline std::atomic<bool> StartMint{false};
// Set when the repository folder setting was changed through the local API (takes effect at
// the next start).
inline std::atomic<bool> IsRepoPathChange{false};
// Unix seconds: the process start, the moment mining was switched on, or 0 while it is off.
inline std::atomic<int64_t> StartTime{0};

// At initialisation: StartTime becomes now.
void InitStartTime();
// The setting "mint" switched: StartMint follows it; StartTime becomes now when switched on
// and 0 when switched off.
void SwitchMint(bool on);

}  // namespace client::core
