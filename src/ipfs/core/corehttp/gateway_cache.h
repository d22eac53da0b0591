// What the gateway remembers between requests about immutable content. For an "/ipfs/" path it
// keeps what resolving the path found (the CID, the root, the blocks the walk read), the texts
// made from them for every reply (CID text, Etag, Suborigin) and, for a small file, the decoded
// node, so a request for a small object a gateway has answered before reads no block and walks
// no path. "/ipns/" paths and anything else that can change are never kept.
//
// The cache only saves work: an entry is used only while every block it stands on is still in
// the block store (the caller asks the store before each use, see Entry::blocks), so a block
// removed since (`block rm`, a collection) is not served from here; the request then takes the
// full path and gets the answer it would have had without the cache.
//
// A small file whose bytes stay in the user's file (a no-copy add) is never kept as a node:
// each read of it goes to the file store, which checks the file against the CID, so a file
// changed since fails as it would without the cache.
//
// Bounded by bytes (the paths, texts and nodes held), least recently used first out, in a few
// independently locked shards so concurrent requests seldom wait for one another. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipfs/core/coreapi/coreapi.h"
#include "platform/ipld/node.h"

namespace ipfs::core::corehttp {

class GatewayCache {
 public:
  struct Entry {
    coreapi::ResolvedPath resolved;
    // Every block the answer depends on: the nodes the walk read and the node reached.
    std::vector<platform::cid::Cid> blocks;
    std::string cidText;
    std::string etag;       // the CID text in double quotes
    std::string suborigin;  // the Suborigin header's value for the path
    std::string fileType;   // a file's Content-Type under the path's own name, once found
    // The decoded node of a small file, or null (a directory, a large node): shared by the
    // requests that find it, which only read it. Made by StandAlone, so it holds no bytes
    // but its own.
    std::shared_ptr<platform::ipld::Node> file;
    // `file` links to no other node: its bytes are all in it, and an answer made from it reads
    // no block.
    bool whole = false;
  };

  // The largest encoded node kept in an entry; a larger one is read from the store each time
  // (a large file's leaves are sent from their block files and never come here).
  static constexpr size_t kMaxNodeBytes = 64 << 10;

  explicit GatewayCache(size_t budgetBytes);
  GatewayCache(const GatewayCache&) = delete;
  GatewayCache& operator=(const GatewayCache&) = delete;

  // The entry for `path`, made the most recently used; null when there is none.
  std::shared_ptr<const Entry> Find(std::string_view path);
  // Keeps `e` for `path` (replacing an entry there), then drops the least recently used
  // entries of its shard until the shard is within its share of the budget. An entry larger
  // than a shard's share is not kept.
  void Put(std::string_view path, std::shared_ptr<const Entry> e);
  // Forgets the entry for `path`, if any.
  void Erase(std::string_view path);

  // The bytes held and the entries, over every shard.
  size_t Bytes() const;
  size_t Len() const;

  // What an entry for `path` counts against the budget.
  static size_t Cost(std::string_view path, const Entry& e);
  // The bytes a node holds: its encoding, which a decoded node shares with its block (0 for a
  // kind of node this cache does not keep).
  static size_t NodeBytes(const platform::ipld::Node& n);
  // `n` decoded again from a copy of its encoding, or null for a kind of node this cache does
  // not keep. A decoded node shares its block's buffer, and a block that came in a message of
  // the exchange is a slice of that whole message: kept as it is, a node would hold up to the
  // message's size while counting its own.
  static std::shared_ptr<platform::ipld::Node> StandAlone(const platform::ipld::Node& n);

 private:
  static constexpr size_t kShards = 8;
  struct Item {
    std::string path;
    std::shared_ptr<const Entry> entry;
    size_t cost;
  };
  struct Shard {
    // Held shared by a look-up of the entry used last, which changes nothing; alone otherwise.
    mutable std::shared_mutex mu;
    std::list<Item> order;  // most recently used first
    std::unordered_map<std::string_view, std::list<Item>::iterator> index;  // keys view order's paths
    size_t bytes = 0;
  };

  Shard& ShardOf(std::string_view path);
  static void Drop(Shard& s, std::list<Item>::iterator it);

  const size_t shareBytes_;
  Shard shards_[kShards];
};

}  // namespace ipfs::core::corehttp
