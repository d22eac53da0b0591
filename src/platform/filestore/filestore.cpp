#include "platform/filestore/filestore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/encoding/base32.h"
#include "platform/http/client.h"
#include "platform/proto/message.h"

namespace platform::filestore {

namespace {

const datastore::Key kFilestorePrefix("/filestore");

datastore::Key DsKey(const cid::Cid& c) {
  // The whole CID, as the block store keys it, below the file store's prefix.
  return kFilestorePrefix.Child(datastore::Key(blockstore::CidToDsKey(c).BaseNamespace()));
}

bool IsURL(std::string_view p) { return p.starts_with("http://") || p.starts_with("https://"); }

// The largest single block the file store reads: a reference is never larger than the biggest
// leaf an importer makes, and a corrupt entry must not make a read allocate without bound.
constexpr uint64_t kMaxBlockSize = 4u << 20;

}  // namespace

Bytes EncodeDataObj(const DataObj& d) { return proto::Marshal(d).value_or(Bytes{}); }

Result<DataObj> DecodeDataObj(ByteView b) {
  DataObj d;
  if (auto r = proto::Unmarshal(d, b); !r) return std::unexpected(r.error());
  return d;
}

std::string StatusString(Status s) {
  switch (s) {
    case Status::Ok:
      return "ok";
    case Status::FileError:
      return "error";
    case Status::FileNotFound:
      return "no-file";
    case Status::FileChanged:
      return "changed";
    case Status::OtherError:
      return "ERROR";
    case Status::KeyNotFound:
      return "missing";
  }
  return "???";
}

FileManager::FileManager(std::shared_ptr<datastore::Datastore> ds, std::string root,
                         std::shared_ptr<http::Client> client)
    : ds_(std::move(ds)), root_(std::move(root)), client_(std::move(client)) {
  if (!client_) {
    http::ClientOptions o;
    o.max_body_bytes = kMaxBlockSize;
    o.timeout = std::chrono::minutes(2);
    o.dial_check = [this](const sockaddr* a) -> Result<void> {
      if (AllowLoopbackUrls.load()) return {};
      return http::RefuseLoopbackAndLinkLocal(a);
    };
    client_ = std::make_shared<http::Client>(o);
  }
}

FileManager::~FileManager() = default;

Result<DataObj> FileManager::GetDataObj(const cid::Cid& c) {
  auto v = ds_->Get(DsKey(c));
  if (!v) {
    if (v.error().Is(datastore::ErrNotFound())) return std::unexpected(blockstore::ErrNotFound());
    return std::unexpected(v.error());
  }
  auto d = DecodeDataObj(*v);
  if (!d) return std::unexpected(Error::Wrap(d.error(), "decoding filestore entry"));
  return d;
}

Result<Bytes> FileManager::ReadFile(const DataObj& d, Status& status) {
  std::string path = (std::filesystem::path(root_) / d.FilePath).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    status = err == ENOENT || err == ENOTDIR ? Status::FileNotFound : Status::FileError;
    return Err(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  Bytes out(d.Size);
  size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::pread(fd, out.data() + have, out.size() - have,
                        static_cast<off_t>(d.Offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      status = Status::FileError;
      return Err(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have < out.size()) {
    // The file got shorter than the block it held.
    status = Status::FileChanged;
    return Err(fmt::format("data in file did not match. {} offset {}", d.FilePath, d.Offset));
  }
  return out;
}

Result<Bytes> FileManager::ReadURL(const DataObj& d, Status& status) {
  if (d.Size == 0) return Bytes{};
  http::ClientRequest req;
  req.url = d.FilePath;
  req.header.Set("Range", fmt::format("bytes={}-{}", d.Offset, d.Offset + d.Size - 1));
  auto resp = client_->Do(req);
  if (!resp) {
    status = Status::FileError;
    return std::unexpected(resp.error());
  }
  if (resp->status == 404 || resp->status == 410) {
    status = Status::FileNotFound;
    return Err(fmt::format("expected HTTP 200 or 206 got {}", resp->status));
  }
  if (resp->status != 200 && resp->status != 206) {
    status = Status::FileError;
    return Err(fmt::format("expected HTTP 200 or 206 got {}", resp->status));
  }
  std::string_view body = resp->body;
  // A server that ignores Range sends the whole resource.
  if (resp->status == 200) body = d.Offset < body.size() ? body.substr(d.Offset) : "";
  if (body.size() < d.Size) {
    status = Status::FileChanged;
    return Err(fmt::format("data in file did not match. {} offset {}", d.FilePath, d.Offset));
  }
  return Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(d.Size));
}

std::pair<Status, Result<Bytes>> FileManager::ReadDataObj(const cid::Cid& c, const DataObj& d) {
  if (d.Size > kMaxBlockSize) {
    return {Status::OtherError, Err(fmt::format("filestore entry of {} bytes is too large",
                                                d.Size))};
  }
  Status status = Status::Ok;
  bool url = IsURL(d.FilePath);
  if (url && !AllowUrls) return {Status::OtherError, Err("urlstore is not enabled")};
  if (!url && !AllowFiles) {
    return {Status::OtherError,
            Err(std::string("filestore is not enabled, see ") + kFilestoreDocs)};
  }
  auto data = url ? ReadURL(d, status) : ReadFile(d, status);
  if (!data) return {status, std::move(data)};
  if (!ipld::Matches(*data, c)) {
    return {Status::FileChanged,
            Err(fmt::format("data in file did not match. {} offset {}", d.FilePath, d.Offset))};
  }
  return {Status::Ok, std::move(data)};
}

Result<ipld::Block> FileManager::Get(const cid::Cid& c) {
  auto d = GetDataObj(c);
  if (!d) return std::unexpected(d.error());
  auto [status, data] = ReadDataObj(c, *d);
  if (!data) return std::unexpected(data.error());
  return ipld::Block::WithCid(std::move(*data), c);
}

Result<int64_t> FileManager::GetSize(const cid::Cid& c) {
  auto d = GetDataObj(c);
  if (!d) return std::unexpected(d.error());
  return static_cast<int64_t>(d->Size);
}

Result<bool> FileManager::Has(const cid::Cid& c) {
  auto h = ds_->Has(DsKey(c));
  return h;
}

Result<void> FileManager::Put(const FilestoreBlock& b) { return PutMany({b}); }

Result<void> FileManager::PutMany(const std::vector<FilestoreBlock>& bs) {
  // Every reference is checked before any is written.
  std::vector<std::pair<datastore::Key, Bytes>> entries;
  for (const FilestoreBlock& b : bs) {
    DataObj d;
    d.Offset = b.pos.Offset;
    d.Size = b.block.Size();
    if (b.pos.IsURL) {
      if (!AllowUrls) return Err("urlstore is not enabled");
      if (!IsURL(b.pos.FullPath)) {
        return Err(fmt::format("unsupported url scheme: {}", b.pos.FullPath));
      }
      d.FilePath = b.pos.FullPath;
    } else {
      if (!AllowFiles) return Err(std::string("filestore is not enabled, see ") + kFilestoreDocs);
      auto rel = std::filesystem::path(b.pos.FullPath).lexically_normal().lexically_relative(
          std::filesystem::path(root_).lexically_normal());
      if (!std::filesystem::path(b.pos.FullPath).is_absolute() || rel.empty() ||
          *rel.begin() == ".." || rel == ".") {
        return Err(fmt::format("cannot add filestore references outside ipfs root ({})", root_));
      }
      d.FilePath = rel.string();
    }
    entries.emplace_back(DsKey(b.block.Cid()), EncodeDataObj(d));
  }
  auto batch = ds_->Batch();
  if (!batch) return std::unexpected(batch.error());
  for (const auto& [k, v] : entries) {
    if (auto r = (*batch)->Put(k, v); !r) return r;
  }
  return (*batch)->Commit();
}

Result<void> FileManager::DeleteBlock(const cid::Cid& c) {
  auto has = ds_->Has(DsKey(c));
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(blockstore::ErrNotFound());
  return ds_->Delete(DsKey(c));
}

Result<void> FileManager::AllKeys(const std::function<bool(const cid::Cid&)>& fn) {
  datastore::Query q;
  q.Prefix = kFilestorePrefix.String();
  q.KeysOnly = true;
  q.Orders = {datastore::OrderByKey()};
  auto res = ds_->Query(q);
  if (!res) return std::unexpected(res.error());
  for (;;) {
    auto e = (*res)->Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return {};
    auto c = blockstore::DsKeyToCid(datastore::Key((*e)->Key));
    if (!c) continue;  // not a CID: not ours to list
    if (!fn(*c)) return {};
  }
}

Result<void> Filestore::DeleteBlock(const cid::Cid& c) {
  auto a = bs_->DeleteBlock(c);
  if (!a) return a;
  auto b = fm_->DeleteBlock(c);
  if (!b && !b.error().Is(blockstore::ErrNotFound())) return b;
  return {};
}

Result<bool> Filestore::Has(const cid::Cid& c) {
  auto h = bs_->Has(c);
  if (!h || *h) return h;
  return fm_->Has(c);
}

Result<ipld::Block> Filestore::Get(const cid::Cid& c) {
  auto b = bs_->Get(c);
  if (b || !b.error().Is(blockstore::ErrNotFound())) return b;
  return fm_->Get(c);
}

Result<int64_t> Filestore::GetSize(const cid::Cid& c) {
  auto s = bs_->GetSize(c);
  if (s || !s.error().Is(blockstore::ErrNotFound())) return s;
  return fm_->GetSize(c);
}

Result<void> Filestore::Put(const ipld::Block& b) { return PutMany({b}); }

Result<void> Filestore::PutMany(const std::vector<ipld::Block>& bs) {
  std::vector<ipld::Block> plain;
  std::vector<FilestoreBlock> refs;
  for (const ipld::Block& b : bs) {
    auto have = Has(b.Cid());
    if (!have) return std::unexpected(have.error());
    if (*have) continue;
    if (const PosInfo* pos = b.Pos()) {
      refs.push_back(FilestoreBlock{b, *pos});
    } else {
      plain.push_back(b);
    }
  }
  // References first: the file manager checks every one before writing any, so a refused
  // reference leaves the plain blocks beside it unwritten too.
  if (!refs.empty()) {
    if (auto r = fm_->PutMany(refs); !r) return r;
  }
  if (!plain.empty()) return bs_->PutMany(plain);
  return {};
}

Result<void> Filestore::PutWithPos(const FilestoreBlock& b) {
  auto have = bs_->Has(b.block.Cid());
  if (!have) return std::unexpected(have.error());
  if (*have) return {};
  return fm_->Put(b);
}

Result<void> Filestore::AllKeys(const std::function<bool(const cid::Cid&)>& fn) {
  bool go = true;
  auto r = bs_->AllKeys([&](const cid::Cid& c) { return go = fn(c); });
  if (!r || !go) return r;
  return fm_->AllKeys(fn);
}

namespace {

ListRes Entry(FileManager& fm, const cid::Cid& c, bool verify) {
  ListRes out;
  out.Key = c;
  auto d = fm.GetDataObj(c);
  if (!d) {
    out.status = d.error().Is(blockstore::ErrNotFound()) ? Status::KeyNotFound : Status::OtherError;
    out.ErrorMsg = d.error().Text();
    return out;
  }
  out.FilePath = d->FilePath;
  out.Offset = d->Offset;
  out.Size = d->Size;
  if (!verify) return out;
  auto [status, data] = fm.ReadDataObj(c, *d);
  out.status = status;
  if (!data) out.ErrorMsg = data.error().Text();
  return out;
}

Result<ListIterator> Listing(Filestore& fs, bool fileOrder, bool verify) {
  std::vector<cid::Cid> keys;
  auto r = fs.Manager().AllKeys([&](const cid::Cid& c) {
    keys.push_back(c);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  FileManager* fm = &fs.Manager();
  if (!fileOrder) {
    auto state = std::make_shared<std::pair<std::vector<cid::Cid>, size_t>>(std::move(keys), 0);
    return ListIterator([fm, state, verify]() -> std::optional<ListRes> {
      if (state->second >= state->first.size()) return std::nullopt;
      return Entry(*fm, state->first[state->second++], verify);
    });
  }
  // File order needs every entry's position first; the reads of the verification then follow
  // each file from start to end.
  std::vector<ListRes> entries;
  entries.reserve(keys.size());
  for (const auto& c : keys) entries.push_back(Entry(*fm, c, false));
  std::stable_sort(entries.begin(), entries.end(), [](const ListRes& a, const ListRes& b) {
    if (a.FilePath != b.FilePath) return a.FilePath < b.FilePath;
    if (a.Offset != b.Offset) return a.Offset < b.Offset;
    return a.Key < b.Key;
  });
  auto state = std::make_shared<std::pair<std::vector<ListRes>, size_t>>(std::move(entries), 0);
  return ListIterator([fm, state, verify]() -> std::optional<ListRes> {
    if (state->second >= state->first.size()) return std::nullopt;
    const ListRes& e = state->first[state->second++];
    if (!verify || e.status != Status::Ok) return e;
    return Entry(*fm, e.Key, true);
  });
}

}  // namespace

Result<ListIterator> ListAll(Filestore& fs, bool fileOrder) { return Listing(fs, fileOrder, false); }
Result<ListIterator> VerifyAll(Filestore& fs, bool fileOrder) {
  return Listing(fs, fileOrder, true);
}
ListRes List(Filestore& fs, const cid::Cid& c) { return Entry(fs.Manager(), c, false); }
ListRes Verify(Filestore& fs, const cid::Cid& c) { return Entry(fs.Manager(), c, true); }

}  // namespace platform::filestore
