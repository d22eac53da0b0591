// The block view and block removal.
#include <ostream>

#include "ipfs/core/coreapi/coreapi.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::coreapi {

namespace mf = platform::multiformats;

namespace {

Result<platform::cid::Prefix> PutPrefix(httpapi::BlockPutSettings& s) {
  if (s.Codec.empty()) {
    s.Codec = (s.MhType != mf::kSha2_256 || (s.MhLength != -1 && s.MhLength != 32)) ? "protobuf"
                                                                                     : "v0";
  }
  const uint64_t version = (s.Codec == "v0" && s.MhType == mf::kSha2_256) ? 0 : 1;
  auto codec = mf::CodecFromName(s.Codec);
  if (!codec) return platform::Err("unrecognized format: " + s.Codec);
  if (s.Codec == "v0" && (s.MhType != mf::kSha2_256 || (s.MhLength != -1 && s.MhLength != 32))) {
    return platform::Err("only sha2-255-32 is allowed with CIDv0");
  }
  return platform::cid::Prefix{version, *codec, s.MhType, s.MhLength};
}

Result<Bytes> ReadAllBytes(platform::http::BodyReader& r) {
  Bytes out;
  char buf[65536];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace

Result<BlockStat> BlockAPI::Put(const Context& ctx, platform::http::BodyReader& data,
                                httpapi::BlockPutSettings s) const {
  auto prefix = PutPrefix(s);
  if (!prefix) return std::unexpected(prefix.error());
  auto bytes = ReadAllBytes(data);
  if (!bytes) return std::unexpected(bytes.error());
  auto c = prefix->Sum(*bytes);
  if (!c) return std::unexpected(c.error());
  auto blk = ipld::Block::WithCid(*bytes, *c);
  std::optional<bs::GCLocker::Unlocker> lock;
  if (s.Pin) lock.emplace(api_.gcLocker->PinLock());
  if (auto r = api_.blocks->AddBlock(blk); !r) return std::unexpected(r.error());
  if (s.Pin) {
    api_.pinning->PinWithMode(*c, pinner::Mode::Recursive);
    if (auto r = api_.pinning->Flush(ctx); !r) return std::unexpected(r.error());
  }
  return BlockStat{httpapi::IpldPath(*c), static_cast<int64_t>(bytes->size())};
}

Result<Bytes> BlockAPI::Get(const Context& ctx, const Path& p) const {
  auto rp = api_.ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto b = api_.blocks->GetBlock(ctx, rp->cid);
  if (!b) return std::unexpected(b.error());
  auto raw = b->RawData();
  return Bytes(raw.begin(), raw.end());
}

Result<BlockStat> BlockAPI::Stat(const Context& ctx, const Path& p) const {
  auto rp = api_.ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto b = api_.blocks->GetBlock(ctx, rp->cid);
  if (!b) return std::unexpected(b.error());
  return BlockStat{httpapi::IpldPath(b->Cid()), static_cast<int64_t>(b->RawData().size())};
}

Result<void> BlockAPI::Rm(const Context& ctx, const Path& p, BlockRmSettings s) const {
  auto rp = api_.ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto stream = RmBlocks(ctx, api_.blockstore, api_.gcLocker, api_.pinning, {rp->cid},
                         RmBlocksOptions{.Quiet = false, .Force = s.Force});
  std::optional<cc::RecvResult<RemovedBlock>> got;
  std::optional<Error> ctxErr;
  cc::Select()
      .Recv(stream->Results(),
            [&](RemovedBlock r, bool ok) { got = cc::RecvResult<RemovedBlock>{std::move(r), ok}; })
      .Done(ctx, [&] { ctxErr = ctx.Err(); })
      .Run();
  if (ctxErr) return platform::Err(*ctxErr);
  if (!got || !got->ok) return {};
  if (got->value.Error.empty()) return {};
  return platform::Err(got->value.Error);
}

std::vector<Cid> FilterPinned(const Context& ctx, pinner::Pinner& pins,
                              const cc::Chan<RemovedBlock>& out, const std::vector<Cid>& cids) {
  auto answers = pins.CheckIfPinned(ctx, cids);
  if (!answers) {
    out.Send(RemovedBlock{"", "pin check failed: " + answers.error().Text()});
    return {};
  }
  std::vector<Cid> keep;
  for (const auto& p : *answers) {
    if (p.IsPinned()) {
      out.Send(RemovedBlock{p.Key.String(), p.String()});
    } else {
      keep.push_back(p.Key);
    }
  }
  return keep;
}

std::unique_ptr<RmBlocksStream> RmBlocks(const Context& ctx, std::shared_ptr<bs::Blockstore> store,
                                         std::shared_ptr<bs::GCLocker> locker,
                                         std::shared_ptr<pinner::Pinner> pins,
                                         std::vector<Cid> cids, RmBlocksOptions opts) {
  // Room for one record per CID (and the pin check's own), so the removal never waits.
  auto out = cc::Chan<RemovedBlock>::Make(cids.size() + 1);
  cc::Thread t("coreapi-rmblocks", [ctx, store, locker, pins, cids = std::move(cids), opts, out] {
    {
      auto unlock = locker->GCLock();
      for (const Cid& c : FilterPinned(ctx, *pins, out, cids)) {
        auto has = store->Has(c);
        if (!has) {
          out.Send(RemovedBlock{c.String(), has.error().Text()});
          continue;
        }
        if (*has || opts.Force) {
          if (auto r = store->DeleteBlock(c); !r) {
            out.Send(RemovedBlock{c.String(), r.error().Text()});
          } else if (!opts.Quiet) {
            out.Send(RemovedBlock{c.String(), ""});
          }
        } else {
          out.Send(RemovedBlock{c.String(), "blockstore: block not found"});
        }
      }
    }
    out.Close();
  });
  return std::make_unique<RmBlocksStream>(out, std::move(t));
}

Result<void> ProcRmOutput(const std::function<std::optional<RemovedBlock>()>& next,
                          std::ostream& out, std::ostream& err) {
  bool someFailed = false;
  while (auto r = next()) {
    if (r->Hash.empty() && !r->Error.empty()) return platform::Err("aborted: " + r->Error);
    if (!r->Error.empty()) {
      someFailed = true;
      err << "cannot remove " << r->Hash << ": " << r->Error << "\n";
    } else {
      out << "removed " << r->Hash << "\n";
    }
  }
  if (someFailed) return platform::Err("some blocks not removed");
  return {};
}

}  // namespace ipfs::core::coreapi
