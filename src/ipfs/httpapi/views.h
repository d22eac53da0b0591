// The views of the HTTP API client: groups of operations of the node's core API, each turned
// into requests through the client's request builder. A view is the client seen through another
// type; it holds a reference to the client and no state of its own.
//
// Streaming operations (Ls, GetMany, Verify, Search, FindProviders, Subscribe) start one reader
// thread per call; the client's task group owns and joins those threads. Their channels are
// unbuffered: a consumer that stops reading must end the call's context. Views, and the file
// and directory nodes that Get returns, refer to the client: they must not outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/files/files.h"
#include "ipfs/httpapi/api.h"
#include "p2p/core/peer/peer.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/chan.h"
#include "platform/ipld/node.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::httpapi {

namespace cc = platform::concurrency;
using platform::cid::Cid;
using Context = platform::concurrency::Context;

// ---- paths ----

// A path as the node's commands take it: "/ipfs/<cid>...", "/ipld/<cid>..." or "/ipns/<name>...".
// A text that does not parse is kept as given (the node refuses it); IsValid tells.
struct Path {
  std::string text;

  const std::string& String() const { return text; }
  // The first segment ("ipfs", "ipld", "ipns"), or "" when there is none.
  std::string Namespace() const;
  bool Mutable() const { return Namespace() == "ipns"; }
  Result<void> IsValid() const;
};
// A path from its text; a bare CID text becomes "/ipfs/<cid>".
Path NewPath(std::string text);

// A path with what resolution found: the CID it names, the CID at its root and the part below
// the last object reached.
struct ResolvedPath : Path {
  Cid cid;
  Cid root;
  std::string remainder;
};
ResolvedPath IpfsPath(const Cid& c);  // "/ipfs/<cid>"
ResolvedPath IpldPath(const Cid& c);  // "/ipld/<cid>"

// ---- file view ----

enum class Layout { Balanced = 0, Trickle = 1 };

struct AddEvent {
  std::string Name;
  std::optional<ResolvedPath> Path;
  int64_t Bytes = 0;
  std::string Size;
};

struct AddSettings {
  uint64_t MhType = 0x12;
  std::string Chunker = "size-262144";
  int CidVersion = -1;
  bool FsCache = false;
  bool Inline = false;
  int InlineLimit = 32;
  bool NoCopy = false;
  bool OnlyHash = false;
  bool Pin = false;
  bool Silent = false;
  bool Progress = false;
  bool RawLeaves = false;
  bool RawLeavesSet = false;
  Layout layout = Layout::Balanced;
  // Receives every reply value, progress included; nil for none.
  cc::Chan<AddEvent> Events;
};

enum class FileType { Unknown = 0, File = 1, Directory = 2, Symlink = 3 };

struct DirEntry {
  std::string Name;
  Cid cid;
  uint64_t Size = 0;
  FileType Type = FileType::Unknown;
  std::string Target;
  std::optional<platform::Error> Err;
};

struct LsSettings {
  bool ResolveChildren = true;
};

// A remote file read through "cat". Read, Seek and Close are for one thread at a time;
// ReadAt may run from several at once.
class ApiFile final : public files::File {
 public:
  ApiFile(Context ctx, const HttpApi& core, int64_t size, Path path)
      : ctx_(std::move(ctx)), core_(core), size_(size), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;
  // whence: 0 from the start, 1 from the position, 2 from the end.
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<void> Close() override;
  Result<std::optional<uint64_t>> Size() override {
    return std::optional<uint64_t>(static_cast<uint64_t>(size_));
  }
  int64_t Position() const { return at_; }
  // (Re)opens the content stream at the position.
  Result<void> Reset();

 private:
  Context ctx_;
  const HttpApi& core_;
  int64_t size_;
  Path path_;
  std::optional<Response> r_;
  int64_t at_ = 0;
};

class JsonStream;

// A remote directory: its streamed listing, walked once.
class ApiDir final : public files::Directory {
 public:
  ApiDir(Context ctx, const HttpApi& core, int64_t size, std::shared_ptr<JsonStream> dec)
      : ctx_(std::move(ctx)), core_(core), size_(size), dec_(std::move(dec)) {}
  std::unique_ptr<files::DirIterator> Entries() override;
  Result<std::optional<uint64_t>> Size() override {
    return std::optional<uint64_t>(static_cast<uint64_t>(size_));
  }

 private:
  Context ctx_;
  const HttpApi& core_;
  int64_t size_;
  std::shared_ptr<JsonStream> dec_;
};

class UnixfsAPI {
 public:
  explicit UnixfsAPI(const HttpApi& api) : api_(api) {}
  Result<ResolvedPath> Add(const Context& ctx, std::shared_ptr<files::Node> node,
                           AddSettings settings = {}) const;
  // For a file, the node comes back even when opening its content failed, beside that error.
  std::pair<std::shared_ptr<files::Node>, std::optional<platform::Error>> Get(
      const Context& ctx, const Path& p) const;
  Result<cc::Chan<DirEntry>> Ls(const Context& ctx, const Path& p, LsSettings s = {}) const;

 private:
  const HttpApi& api_;
};

// ---- block and DAG views ----

struct BlockStat {
  std::string Key;
  int64_t BSize = 0;
  Cid cid;
  int64_t Size() const { return BSize; }
  ResolvedPath Path() const { return IpldPath(cid); }
};

struct BlockPutSettings {
  std::string Codec;
  uint64_t MhType = 0x12;
  int MhLength = -1;
  bool Pin = false;
};

class BlockAPI {
 public:
  explicit BlockAPI(const HttpApi& api) : api_(api) {}
  Result<BlockStat> Put(const Context& ctx, std::shared_ptr<platform::http::BodyReader> data,
                        BlockPutSettings s = {}) const;
  Result<platform::Bytes> Get(const Context& ctx, const Path& p) const;
  Result<void> Rm(const Context& ctx, const Path& p, bool force = false) const;
  Result<BlockStat> Stat(const Context& ctx, const Path& p) const;

 private:
  const HttpApi& api_;
};

struct NodeResult {
  std::shared_ptr<platform::ipld::Node> Node;
  std::optional<platform::Error> Err;
};

class HttpDagServ {
 public:
  explicit HttpDagServ(const HttpApi& api, bool pin = false) : api_(api), pin_(pin) {}
  Result<std::shared_ptr<platform::ipld::Node>> Get(const Context& ctx, const Cid& c) const;
  // One result per CID, in the order the fetches finish; the channel is never closed.
  cc::Chan<NodeResult> GetMany(const Context& ctx, const std::vector<Cid>& cids) const;
  Result<void> Add(const Context& ctx, const platform::ipld::Node& n) const;
  Result<void> AddMany(const Context& ctx,
                       const std::vector<std::shared_ptr<platform::ipld::Node>>& ns) const;
  // The adder whose Add and AddMany also pin.
  HttpDagServ Pinning() const { return HttpDagServ(api_, true); }
  Result<void> Remove(const Context& ctx, const Cid& c) const;
  Result<void> RemoveMany(const Context& ctx, const std::vector<Cid>& cs) const;

 private:
  const HttpApi& api_;
  bool pin_;
};

// ---- object, pin and path views ----

struct ObjectChange {
  int Type = 0;  // 0 added, 1 removed, 2 modified
  std::string Path;
  std::optional<ResolvedPath> Before, After;
};

struct ObjectPutSettings {
  std::string InputEnc = "json";
  std::string DataType = "text";
  bool Pin = false;
};

class ObjectAPI {
 public:
  explicit ObjectAPI(const HttpApi& api) : api_(api) {}
  // "empty" or "unixfs-dir"; nothing is sent.
  Result<std::shared_ptr<platform::ipld::ProtoNode>> New(const std::string& type = "empty") const;
  Result<ResolvedPath> Put(const Context& ctx, std::shared_ptr<platform::http::BodyReader> r,
                           ObjectPutSettings s = {}) const;
  Result<std::shared_ptr<platform::ipld::ProtoNode>> Get(const Context& ctx, const Path& p) const;
  Result<platform::Bytes> Data(const Context& ctx, const Path& p) const;
  Result<std::vector<platform::ipld::Link>> Links(const Context& ctx, const Path& p) const;
  Result<platform::ipld::NodeStat> Stat(const Context& ctx, const Path& p, Cid* cid = nullptr) const;
  Result<ResolvedPath> AddLink(const Context& ctx, const Path& base, const std::string& name,
                               const Path& child, bool create = false) const;
  Result<ResolvedPath> RmLink(const Context& ctx, const Path& base,
                              const std::string& name) const;
  Result<ResolvedPath> AppendData(const Context& ctx, const Path& p,
                                  std::shared_ptr<platform::http::BodyReader> r) const;
  Result<ResolvedPath> SetData(const Context& ctx, const Path& p,
                               std::shared_ptr<platform::http::BodyReader> r) const;
  Result<std::vector<ObjectChange>> Diff(const Context& ctx, const Path& a, const Path& b) const;

 private:
  const HttpApi& api_;
};

struct Pin {
  ResolvedPath path;
  std::string typ;
  const ResolvedPath& Path() const { return path; }
  const std::string& Type() const { return typ; }
};

struct BadNode {
  std::optional<platform::Error> err;
  Cid cid;
  ResolvedPath Path() const { return IpldPath(cid); }
};

struct PinVerifyRes {
  bool ok = false;
  std::vector<BadNode> badNodes;
};

class PinAPI {
 public:
  explicit PinAPI(const HttpApi& api) : api_(api) {}
  Result<void> Add(const Context& ctx, const Path& p, bool recursive = true) const;
  Result<std::vector<Pin>> Ls(const Context& ctx, const std::string& type = "all") const;
  Result<void> Rm(const Context& ctx, const Path& p, bool recursive = true) const;
  Result<void> Update(const Context& ctx, const Path& from, const Path& to,
                      bool unpin = true) const;
  Result<cc::Chan<PinVerifyRes>> Verify(const Context& ctx) const;

 private:
  const HttpApi& api_;
};

// ---- name and key views ----

struct IpnsEntry {
  std::string JName, JValue;
  Path path;
  const std::string& Name() const { return JName; }
  const Path& Value() const { return path; }
};

struct PublishSettings {
  std::string Key = "self";
  bool AllowOffline = false;
  int64_t ValidTimeNs = 24LL * 3600 * 1000000000;
  std::optional<int64_t> TTLNs;
};

struct ResolveSettings {
  bool Cache = true;
  uint32_t Depth = 32;
  uint32_t DhtRecordCount = 16;
  int64_t DhtTimeoutNs = 60LL * 1000000000;
};

struct NameResult {
  std::optional<Path> path;
  std::optional<platform::Error> err;
};

class NameAPI {
 public:
  explicit NameAPI(const HttpApi& api) : api_(api) {}
  // The entry, and beside it the failure of checking its value as a path.
  Result<std::pair<IpnsEntry, std::optional<platform::Error>>> Publish(
      const Context& ctx, const Path& p, PublishSettings s = {}) const;
  Result<Path> Resolve(const Context& ctx, const std::string& name,
                       ResolveSettings s = {}) const;
  Result<cc::Chan<NameResult>> Search(const Context& ctx, const std::string& name,
                                      ResolveSettings s = {}) const;

 private:
  const HttpApi& api_;
};

struct Key {
  std::string JName, Id;
  p2p::core::peer::ID pid;
  const std::string& Name() const { return JName; }
  Path KeyPath() const { return Path{"/ipns/" + Id}; }
  const p2p::core::peer::ID& ID() const { return pid; }
};

// A key and the failure of decoding its ID, if any.
struct KeyResult {
  Key key;
  std::optional<platform::Error> err;
  bool overwrite = false;  // Rename: a key of the new name was replaced
};

class KeyAPI {
 public:
  explicit KeyAPI(const HttpApi& api) : api_(api) {}
  Result<KeyResult> Generate(const Context& ctx, const std::string& name,
                             const std::string& type = "rsa", int size = -1) const;
  Result<KeyResult> Rename(const Context& ctx, const std::string& oldName,
                           const std::string& newName, bool force = false) const;
  Result<std::vector<Key>> List(const Context& ctx) const;
  Result<KeyResult> Self(const Context& ctx) const;
  Result<KeyResult> Remove(const Context& ctx, const std::string& name) const;

 private:
  const HttpApi& api_;
};

// ---- network views ----

class DhtAPI {
 public:
  explicit DhtAPI(const HttpApi& api) : api_(api) {}
  Result<p2p::core::peer::AddrInfo> FindPeer(const Context& ctx,
                                             const p2p::core::peer::ID& id) const;
  // Closed when the stream ends or fails; failures after the start are not reported.
  Result<cc::Chan<p2p::core::peer::AddrInfo>> FindProviders(const Context& ctx, const Path& p,
                                                           int numProviders = 20) const;
  Result<void> Provide(const Context& ctx, const Path& p, bool recursive = false) const;

 private:
  const HttpApi& api_;
};

struct ConnInfo {
  multiaddr::Multiaddr addr;
  p2p::core::peer::ID peer;
  int64_t latencyNs = 0;
  int direction = 0;  // 0 none, 1 inbound, 2 outbound
  std::vector<std::string> streams;
};

class SwarmAPI {
 public:
  explicit SwarmAPI(const HttpApi& api) : api_(api) {}
  Result<void> Connect(const Context& ctx, const p2p::core::peer::AddrInfo& pi) const;
  Result<void> Disconnect(const Context& ctx, const multiaddr::Multiaddr& a) const;
  Result<std::vector<ConnInfo>> Peers(const Context& ctx) const;
  Result<std::map<p2p::core::peer::ID, std::vector<multiaddr::Multiaddr>>> KnownAddrs(
      const Context& ctx) const;
  Result<std::vector<multiaddr::Multiaddr>> LocalAddrs(const Context& ctx) const;
  Result<std::vector<multiaddr::Multiaddr>> ListenAddrs(const Context& ctx) const;

 private:
  const HttpApi& api_;
};

struct PubsubMessage {
  platform::Bytes JFrom, JData, JSeqno;
  std::vector<std::string> JTopicIDs;
  p2p::core::peer::ID from;
  std::optional<platform::Error> err;
};

// One open subscription. Next and Close may run on different threads; destroying it closes it.
class PubsubSubscription {
 public:
  ~PubsubSubscription();
  // The next message; at the end of the stream ErrEOF, every time. A record that did not
  // decode, or a failed body, is the error. A sender that is not a valid multihash comes back
  // as the message with an empty sender and `err` set to the multihash failure.
  Result<PubsubMessage> Next(const Context& ctx);
  Result<void> Close();

  struct State;
  explicit PubsubSubscription(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

class PubsubAPI {
 public:
  explicit PubsubAPI(const HttpApi& api) : api_(api) {}
  Result<std::vector<std::string>> Ls(const Context& ctx) const;
  Result<std::vector<p2p::core::peer::ID>> Peers(const Context& ctx,
                                                 const std::string& topic = "") const;
  Result<void> Publish(const Context& ctx, const std::string& topic,
                       const platform::Bytes& message) const;
  Result<std::unique_ptr<PubsubSubscription>> Subscribe(const Context& ctx,
                                                        const std::string& topic,
                                                        bool discover = false) const;

 private:
  const HttpApi& api_;
};

// ---- path resolution (methods of the client) ----

Result<ResolvedPath> ResolvePath(const HttpApi& api, const Context& ctx, const Path& p);
Result<std::shared_ptr<platform::ipld::Node>> ResolveNode(const HttpApi& api,
                                                          const Context& ctx, const Path& p);

}  // namespace ipfs::httpapi
