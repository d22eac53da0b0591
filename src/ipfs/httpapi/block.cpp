// The block and DAG views: raw blocks, and IPLD nodes stored and fetched as blocks.
#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/stream.h"
#include "ipfs/httpapi/views.h"
#include "platform/ipld/decoder.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::httpapi {

using platform::Error;
namespace mf = platform::multiformats;
namespace json = platform::json;

namespace {

struct StatReply {
  std::string Key;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.blockStat", json::Field("Key", &StatReply::Key),
                        json::Field("Size", &StatReply::Size));
  }
};

struct RmReply {
  std::string Hash, Error;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.removedBlock", json::Field("Hash", &RmReply::Hash).OmitEmpty(),
                        json::Field("Error", &RmReply::Error).OmitEmpty());
  }
};

// The format names "block/put" takes: the codec table, "v0" and "libp2p-key".
std::optional<uint64_t> FormatCode(const std::string& name) {
  if (name == "v0") return mf::kCodecDagProtobuf;
  if (name == "libp2p-key") return mf::kCodecLibp2pKey;
  for (const auto& [code, n] : mf::CodecTable()) {
    if (n == name) return code;
  }
  return std::nullopt;
}

// The table's name of a codec, or "" when it has none.
std::string FormatName(uint64_t code) {
  for (const auto& [c, n] : mf::CodecTable()) {
    if (c == code) return std::string(n);
  }
  return "";
}

Result<BlockStat> ToStat(const StatReply& r) {
  auto c = platform::cid::Decode(r.Key);
  if (!c) return std::unexpected(c.error());
  return BlockStat{r.Key, r.Size, *c};
}

}  // namespace

Result<BlockStat> BlockAPI::Put(const Context& ctx, std::shared_ptr<platform::http::BodyReader> data,
                                BlockPutSettings s) const {
  if (s.Codec.empty()) {
    s.Codec = (s.MhType == 0x12 && (s.MhLength == -1 || s.MhLength == 32)) ? "v0" : "protobuf";
  }
  if (!FormatCode(s.Codec)) return std::unexpected(Error("unrecognized format: " + s.Codec));
  if (s.Codec == "v0" && (s.MhType != 0x12 || (s.MhLength != -1 && s.MhLength != 32))) {
    return std::unexpected(Error("only sha2-255-32 is allowed with CIDv0"));
  }
  auto hash = mf::MultihashName(s.MhType);
  if (hash.empty()) return std::unexpected(Error("unknowm mhType " + std::to_string(s.MhType)));
  StatReply out;
  auto b = api_.Request("block/put");
  b.Option("mhtype", cmds::Value(std::string(hash)))
      .Option("mhlen", cmds::Value(std::to_string(s.MhLength)))
      .Option("format", cmds::Value(s.Codec))
      .Option("pin", cmds::Value(s.Pin))
      .FileBody(std::move(data));
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  return ToStat(out);
}

Result<platform::Bytes> BlockAPI::Get(const Context& ctx, const Path& p) const {
  auto res = api_.Request("block/get", {p.String()}).Send(ctx);
  if (!res) return std::unexpected(res.error());
  if (res->Error) return std::unexpected(res->Error->ToError());
  auto all = res->Output->ReadAll();
  auto closed = res->Close();
  if (!all) return std::unexpected(all.error());
  (void)closed;
  return platform::ToBytes(*all);
}

Result<void> BlockAPI::Rm(const Context& ctx, const Path& p, bool force) const {
  RmReply out;
  auto b = api_.Request("block/rm", {p.String()});
  b.Option("force", cmds::Value(force));
  if (auto r = b.Exec(ctx, out); !r) return r;
  if (!out.Error.empty()) return std::unexpected(Error(out.Error));
  return {};
}

Result<BlockStat> BlockAPI::Stat(const Context& ctx, const Path& p) const {
  StatReply out;
  if (auto r = api_.Request("block/stat", {p.String()}).Exec(ctx, out); !r) {
    return std::unexpected(r.error());
  }
  return ToStat(out);
}

Result<std::shared_ptr<platform::ipld::Node>> HttpDagServ::Get(const Context& ctx,
                                                               const Cid& c) const {
  auto data = BlockAPI(api_).Get(ctx, IpldPath(c));
  if (!data) return std::unexpected(data.error());
  auto block = platform::ipld::Block::WithCid(std::move(*data), c);
  static const auto* decoder = new auto(platform::ipld::NewBlockDecoder());
  return (*decoder)->Decode(block);
}

cc::Chan<NodeResult> HttpDagServ::GetMany(const Context& ctx, const std::vector<Cid>& cids) const {
  auto ch = cc::Chan<NodeResult>::Make();
  for (const auto& c : cids) {
    api_.Go("ipfs-dag-get", [this_api = &api_, ch, ctx, c] {
      auto n = HttpDagServ(*this_api).Get(ctx, c);
      NodeResult r;
      if (n) {
        r.Node = std::move(*n);
      } else {
        r.Err = n.error();
      }
      (void)Deliver(ch, std::move(r), ctx);
    });
  }
  return ch;
}

Result<void> HttpDagServ::Add(const Context& ctx, const platform::ipld::Node& n) const {
  const Cid c = n.Cid();
  const auto prefix = c.GetPrefix();
  BlockPutSettings s;
  s.Codec = prefix.Version == 0 ? "v0" : FormatName(prefix.Codec);
  s.MhType = prefix.MhType;
  s.MhLength = prefix.MhLength;
  s.Pin = pin_;
  auto stat = BlockAPI(api_).Put(
      ctx, std::make_shared<platform::http::StringBodyReader>(platform::ToString(n.RawData())), s);
  if (!stat) return std::unexpected(stat.error());
  if (stat->cid != c) {
    return std::unexpected(Error("cids didn't match - local " + c.String() + ", remote " +
                                 stat->cid.String()));
  }
  return {};
}

Result<void> HttpDagServ::AddMany(const Context& ctx,
                                  const std::vector<std::shared_ptr<platform::ipld::Node>>& ns) const {
  for (const auto& n : ns) {
    if (auto r = Add(ctx, *n); !r) return r;
  }
  return {};
}

Result<void> HttpDagServ::Remove(const Context& ctx, const Cid& c) const {
  return BlockAPI(api_).Rm(ctx, IpldPath(c), false);
}

Result<void> HttpDagServ::RemoveMany(const Context& ctx, const std::vector<Cid>& cs) const {
  for (const auto& c : cs) {
    if (auto r = Remove(ctx, c); !r) return r;
  }
  return {};
}

}  // namespace ipfs::httpapi
