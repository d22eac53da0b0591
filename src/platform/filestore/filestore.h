// The file store: blocks whose bytes stay in the user's files (or behind URLs) instead of being
// copied into the block store ("no-copy" adds). The file manager keeps, per CID, where the bytes
// are: {path or URL, offset, size}, as a DataObj record under "/filestore" of the repository's
// datastore. Paths are kept relative to the file manager's root and must lie below it.
//
// Every read takes the bytes from the file (or by an HTTP GET with a Range header) and hashes
// them again against the CID, so a file changed since the add never serves wrong data: the read
// fails, and Verify reports the block as changed. The Filestore blockstore joins the ordinary
// block store and the file manager: reads look in both, ordinary puts go to the block store and
// puts that carry a position to the file manager.
//
// File references are accepted only when AllowFiles is set and URL references only when
// AllowUrls is set (the configuration's Experimental.FilestoreEnabled and UrlstoreEnabled). All
// types are safe for use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/blockstore/blockstore.h"
#include "platform/datastore/datastore.h"
#include "platform/proto/field.h"

namespace platform::http {
class Client;
}

namespace platform::filestore {

// Where a block's bytes are. The encoding is protobuf: FilePath 1, Offset 2, Size 3.
struct DataObj {
  std::string FilePath;  // relative to the root, or an http(s) URL
  uint64_t Offset = 0;
  uint64_t Size = 0;
  Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "DataObj";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&DataObj::FilePath>{1, "FilePath", "FilePath", "FilePath"},
                      Field<&DataObj::Offset>{2, "Offset", "Offset", "Offset"},
                      Field<&DataObj::Size>{3, "Size", "Size", "Size"}};
  }
};
Bytes EncodeDataObj(const DataObj& d);
// A stored entry that does not decode (truncated, wrong wire types, ...) is an error, never a
// crash.
Result<DataObj> DecodeDataObj(ByteView b);

// The verification statuses.
enum class Status : int {
  Ok = 0,
  FileError = 10,
  FileNotFound = 11,
  FileChanged = 12,
  OtherError = 20,
  KeyNotFound = 30,
};
// "ok", "error", "no-file", "changed", "ERROR", "missing".
std::string StatusString(Status s);

// One entry of a listing or verification.
struct ListRes {
  Status status = Status::Ok;
  std::string ErrorMsg;
  cid::Cid Key;
  std::string FilePath;
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

// The position of a block inside a file being added: the full path (or URL) and the offset.
using PosInfo = ipld::PosInfo;

// A block with its position, as the importer hands it over for a no-copy add.
struct FilestoreBlock {
  ipld::Block block;
  PosInfo pos;
};

// "filestore is not enabled, see " followed by the address of the documentation.
inline constexpr const char* kFilestoreDocs = "README.md, section \"File store\"";

class FileManager {
 public:
  // `root`: the folder file references must lie under. `client`: for URL blocks (one of our
  // own is made when null; only that one applies AllowLoopbackUrls).
  FileManager(std::shared_ptr<datastore::Datastore> ds, std::string root,
              std::shared_ptr<http::Client> client = nullptr);
  ~FileManager();

  bool AllowFiles = false;
  bool AllowUrls = false;
  // URL blocks are read from other machines only: a URL whose host is a loopback or link-local
  // address of this one is refused (its reads fail as read errors) unless this is set. Read at
  // every request, so it may be changed at any time (tests set it to serve from 127.0.0.1).
  std::atomic<bool> AllowLoopbackUrls{false};

  const std::string& Root() const { return root_; }

  // The block read from its file and checked against `c`; blockstore::ErrNotFound when no
  // entry exists.
  Result<ipld::Block> Get(const cid::Cid& c);
  Result<int64_t> GetSize(const cid::Cid& c);
  Result<bool> Has(const cid::Cid& c);
  // Records a reference. Errors: "filestore is not enabled, see ...", "urlstore is not
  // enabled", "cannot add filestore references outside ipfs root (%s)", "unsupported url
  // scheme: %s".
  Result<void> Put(const FilestoreBlock& b);
  Result<void> PutMany(const std::vector<FilestoreBlock>& bs);
  Result<void> DeleteBlock(const cid::Cid& c);
  // Calls `fn` with every referenced CID, in key order, until it returns false.
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn);

  // The stored entry of `c`.
  Result<DataObj> GetDataObj(const cid::Cid& c);
  // Reads the bytes of an entry and checks them against `c`; the status says what failed.
  std::pair<Status, Result<Bytes>> ReadDataObj(const cid::Cid& c, const DataObj& d);

 private:
  Result<Bytes> ReadFile(const DataObj& d, Status& status);
  Result<Bytes> ReadURL(const DataObj& d, Status& status);

  std::shared_ptr<datastore::Datastore> ds_;
  std::string root_;
  std::shared_ptr<http::Client> client_;
};

// The blockstore over the block store proper and the file manager.
class Filestore final : public blockstore::Blockstore {
 public:
  Filestore(std::shared_ptr<blockstore::Blockstore> bs, std::shared_ptr<FileManager> fm)
      : bs_(std::move(bs)), fm_(std::move(fm)) {}

  Result<void> DeleteBlock(const cid::Cid& c) override;
  Result<bool> Has(const cid::Cid& c) override;
  Result<ipld::Block> Get(const cid::Cid& c) override;
  Result<int64_t> GetSize(const cid::Cid& c) override;
  // A block that carries its position in a file (Block::Pos, from a no-copy add) becomes a
  // reference (PutWithPos); any other goes to the block store. A block held already, as bytes
  // or as a reference, is not written again: so the tree steps of an add that hand the same
  // leaf over once more without its position never copy the bytes of a referenced leaf.
  Result<void> Put(const ipld::Block& b) override;
  Result<void> PutMany(const std::vector<ipld::Block>& bs) override;
  // A block with a position: a reference in the file manager (unless the block store already
  // holds the block).
  Result<void> PutWithPos(const FilestoreBlock& b);
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override;
  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

  blockstore::Blockstore& MainBlockstore() { return *bs_; }
  filestore::FileManager& Manager() { return *fm_; }

 private:
  std::shared_ptr<blockstore::Blockstore> bs_;
  std::shared_ptr<filestore::FileManager> fm_;
};

// A listing, one entry per call, none at the end.
using ListIterator = std::function<std::optional<ListRes>()>;

// Every entry, without reading the files (status Ok, or OtherError for an entry that does not
// decode). In key order, or with `fileOrder` by path, then offset, then key.
Result<ListIterator> ListAll(Filestore& fs, bool fileOrder);
// The same with every entry's bytes read and checked.
Result<ListIterator> VerifyAll(Filestore& fs, bool fileOrder);
// The entry of one CID (KeyNotFound when the file manager has none).
ListRes List(Filestore& fs, const cid::Cid& c);
// The verified entry of one CID.
ListRes Verify(Filestore& fs, const cid::Cid& c);

}  // namespace platform::filestore
