// The client's view of the IPFS node it runs: calls over the node's HTTP API (loopback, port
// 5001 by default), through the IPFS HTTP API client.
//
// Calls without a context of their own have no time limit but the HTTP client's 30 s to connect:
// they last until the node answers or the connection fails. Calls that take a context end when
// it is cancelled, and the ones that take a limit (`FindProviders`, `PinRm`) when it passes. Any
// thread may use an ApiClient; it is immutable after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace ipfs::httpapi {
class HttpApi;
}
namespace platform::http {
class BodyReader;
}

namespace client::ipfs::api {

using platform::Result;
using platform::concurrency::Context;

struct IdOutput {
  std::string ID;
  std::vector<std::string> Addresses;
};

struct SwarmPeer {
  std::string Peer;  // peer id text
  std::string Addr;  // remote multiaddress text
  int64_t LatencyNs = 0;
  int Direction = 0;  // 0 none, 1 inbound, 2 outbound
};

struct RepoStat {
  uint64_t RepoSize = 0;
  uint64_t StorageMax = 0;
  uint64_t NumObjects = 0;
  std::string RepoPath;
};

struct BandwidthStatus {
  int64_t total_in = 0;
  int64_t total_out = 0;
  int64_t rate_in = 0;   // whole bytes per second, the fraction dropped
  int64_t rate_out = 0;
};

// One event of an add: progress (`Bytes` so far of the entry `Name`) or an added entry with its
// content path ("/ipfs/<cid>") and size.
struct AddEvent {
  std::string Name;
  std::string Path;
  int64_t Bytes = 0;
  std::string Size;
};

struct NameEntry {
  std::string Name;
  std::string Value;
};

struct Provider {
  platform::Bytes Id;  // the peer id's binary multihash
  std::vector<std::string> Addrs;
};

struct Link {
  std::string Name;
  std::string Cid;
  uint64_t Size = 0;
};

class ApiClient {
 public:
  explicit ApiClient(std::shared_ptr<::ipfs::httpapi::HttpApi> api);

  // The node's identity; `JsonUnmarshalErr` when the reply does not read.
  Result<IdOutput> Id() const;
  Result<std::vector<SwarmPeer>> Peers() const;
  // The repository's figures and the node's traffic; the call ends when `ctx` does.
  Result<RepoStat> RepoStatus(const Context& ctx = {}) const;
  Result<BandwidthStatus> Bandwidth(const Context& ctx = {}) const;

  // Adds the file or folder at `path` (pinned, with progress) and answers the last event, the
  // root's. Every event reaches `progress` when one is given, on the calling thread. When `ctx`
  // ends first the answer is no event and no error. A path that cannot be read is the error.
  Result<std::optional<AddEvent>> Add(const Context& ctx, const std::string& path, bool only_hash,
                                      const std::function<void(const AddEvent&)>& progress = {}) const;
  // Publishes the content path under the node's own name.
  Result<NameEntry> Publish(const std::string& content_path) const;
  // The content path the node's own name points to; `JsonUnmarshalErr` when the reply does not
  // read.
  Result<std::string> ReSolve() const;
  // Fetches the content (the node's "get" archive) and writes it to `save_path`: the root entry
  // becomes `save_path` itself, entries below it go below it. An entry whose name is absolute
  // or holds "..", or a link pointing out of the folder, stops the download with an error.
  // Progress lines "下载进度 <bytes>" go to `out` (standard output by default).
  Result<void> Down(const std::string& content_path, const std::string& save_path,
                    std::ostream* out = nullptr) const;
  // The providers the node's DHT finds for the content within `limit`.
  Result<std::vector<Provider>> FindProviders(const std::string& cid, std::chrono::milliseconds limit) const;
  Result<std::vector<Link>> LinksCtx(const Context& ctx, const std::string& cid) const;
  // Removes the recursive pin within `limit`.
  Result<void> PinRm(const std::string& cid, std::chrono::milliseconds limit) const;

  ::ipfs::httpapi::HttpApi& Http() const { return *api_; }

 private:
  std::shared_ptr<::ipfs::httpapi::HttpApi> api_;
};

// Writes the tar archive of the node's "get" reply to `save_path`, as `Down` does.
Result<void> ExtractGetArchive(platform::http::BodyReader& body, const std::string& save_path,
                               std::ostream& progress);

}  // namespace client::ipfs::api
