// The process-wide record of torrent hashes that users asked peers for, and the peers that the
// DHT crawler found for them. No crawler runs in this build, so asking for peers is refused
// ("dht is not ready") and ignored, and every hash reads 0 peers. One lock guards the set and
// the peer record; any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace chain::db::dht {

// Adds each hash to the searched set and asks the crawler for its peers.
void SeachHash(const std::vector<std::string>& hashes);
// Each hash's number of known peers (0 when none).
std::map<std::string, int64_t> QueryHashSearchInfor(const std::vector<std::string>& hashes);

}  // namespace chain::db::dht
