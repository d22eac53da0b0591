// The chain REST server's view of the DHT crawler: a peer search for torrent hashes and the
// number of peers recorded per hash. No crawler runs in this build, so a search does nothing
// and every hash reads 0 peers. Any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace chain::db::dht {

// Asks the crawler, when one runs, for the peers of each hash.
void SeachHash(const std::vector<std::string>& hashes);
// Each hash's number of known peers (0 when none).
std::map<std::string, int64_t> QueryHashSearchInfor(const std::vector<std::string>& hashes);

}  // namespace chain::db::dht
