#include "ipfs/namesys/publisher.h"

#include <algorithm>
#include <cctype>

#include "ipfs/log/eventlog.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/datastore/query.h"
#include "platform/encoding/base32.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::namesys {

namespace cc = platform::concurrency;
namespace ds = platform::datastore;
using p2p::ipns::IpnsEntry;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("namesys"));
  return *log;
}

}  // namespace

const cc::ContextKey<std::chrono::nanoseconds>& PublishTTLKey() {
  static const cc::ContextKey<std::chrono::nanoseconds> key("ipns-publish-ttl");
  return key;
}

std::optional<std::chrono::nanoseconds> checkCtxTTL(const Context& ctx) { return ctx.Value(PublishTTLKey()); }

ds::Key IpnsDsKey(const p2p::core::peer::ID& id) {
  std::string text = platform::encoding::Base32Encode(id.Bytes());
  while (!text.empty() && text.back() == '=') text.pop_back();
  return ds::Key("/ipns/" + text);
}

Result<p2p::core::peer::ID> PeerIDFromDsKey(std::string_view rest) {
  std::string text(rest);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  while (text.size() % 8 != 0) text += '=';
  auto b = platform::encoding::Base32Decode(text);
  if (!b) return std::unexpected(b.error());
  return p2p::core::peer::IDFromBytes(*b);
}

IpnsPublisher::IpnsPublisher(std::shared_ptr<p2p::core::routing::ValueStore> routing,
                             std::shared_ptr<ds::Datastore> d, std::function<Time()> now)
    : routing_(std::move(routing)), ds_(std::move(d)), now_(std::move(now)) {
  if (!ds_) throw platform::Panic("nil datastore");
  if (!now_) now_ = [] { return Time::Now(); };
}

Result<void> IpnsPublisher::Publish(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                                    std::string_view path) {
  Log()->Debugf("Publish {}", path);
  return PublishWithEOL(ctx, sk, path, now_().Add(std::chrono::nanoseconds(DefaultRecordEOL).count()));
}

Result<void> IpnsPublisher::PublishWithEOL(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                                           std::string_view path, const Time& eol) {
  auto rec = updateRecord(ctx, sk, path, eol);
  if (!rec) return std::unexpected(rec.error());
  return PutRecordToRouting(ctx, routing_, *sk.GetPublic(), std::move(*rec));
}

Result<std::optional<IpnsEntry>> IpnsPublisher::GetPublished(const Context& ctx, const p2p::core::peer::ID& id,
                                                             bool checkRouting) {
  auto [tctx, cancel] = cc::WithTimeout(ctx, std::chrono::seconds(30));
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto value = ds_->Get(IpnsDsKey(id));
  if (!value) {
    if (!value.error().Is(ds::ErrNotFound())) return std::unexpected(value.error());
    if (!checkRouting) return std::optional<IpnsEntry>{};
    auto got = routing_->GetValue(tctx, p2p::ipns::RecordKey(id));
    if (!got) {
      if (!got.error().Is(p2p::core::routing::ErrNotFound())) {
        Log()->Debugf("error when determining the last published IPNS record for {}: {}", id.String(),
                     got.error().Text());
      }
      return std::optional<IpnsEntry>{};
    }
    value = std::move(*got);
  }
  IpnsEntry e;
  if (auto r = e.Unmarshal(*value); !r) return std::unexpected(r.error());
  return std::optional<IpnsEntry>(std::move(e));
}

Result<IpnsEntry> IpnsPublisher::updateRecord(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                                              std::string_view path, const Time& eol) {
  auto id = p2p::core::peer::IDFromPrivateKey(sk);
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(mu_);
  auto prev = GetPublished(ctx, *id, true);
  if (!prev) return std::unexpected(prev.error());
  uint64_t seq = 0;
  if (*prev) {
    seq = (*prev)->GetSequence();
    if ((*prev)->GetValue() != platform::ToBytes(path)) ++seq;
  }
  auto rec = p2p::ipns::Create(sk, platform::AsBytes(path), seq, eol);
  if (!rec) return std::unexpected(rec.error());
  if (auto ttl = checkCtxTTL(ctx)) rec->Ttl = static_cast<uint64_t>(std::max<int64_t>(ttl->count(), 0));
  auto key = IpnsDsKey(*id);
  if (auto r = ds_->Put(key, rec->Marshal()); !r) return std::unexpected(r.error());
  if (auto r = ds_->Sync(key); !r) return std::unexpected(r.error());
  return rec;
}

Result<std::map<p2p::core::peer::ID, IpnsEntry>> IpnsPublisher::ListPublished(const Context& ctx) {
  ds::Query q;
  q.Prefix = "/ipns/";
  auto res = ds_->Query(q);
  if (!res) return std::unexpected(res.error());
  auto entries = (*res)->Rest();
  if (!entries) return std::unexpected(entries.error());
  std::map<p2p::core::peer::ID, IpnsEntry> out;
  for (const auto& en : *entries) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    IpnsEntry e;
    if (auto r = e.Unmarshal(en.Value); !r) {
      Log()->Error("found an invalid IPNS entry:", r.error().Text());
      continue;
    }
    if (en.Key.rfind("/ipns/", 0) != 0) {
      Log()->Errorf("datastore query for keys with prefix {} returned a key: {}", "/ipns/", en.Key);
      continue;
    }
    auto id = PeerIDFromDsKey(std::string_view(en.Key).substr(6));
    if (!id) {
      Log()->Errorf("ipns ds key invalid: {}", en.Key);
      continue;
    }
    out[*id] = std::move(e);
  }
  return out;
}

Result<void> PutRecordToRouting(const Context& ctx, std::shared_ptr<p2p::core::routing::ValueStore> r,
                                const p2p::core::crypto::PubKey& pk, IpnsEntry rec) {
  auto [cctx, cancel] = cc::WithCancel(ctx);
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  if (auto e = p2p::ipns::EmbedPublicKey(pk, rec); !e) return e;
  auto id = p2p::core::peer::IDFromPublicKey(pk);
  if (!id) return std::unexpected(id.error());
  auto errs = Chan<std::optional<Error>>::Make(2);
  int pending = 1;
  // The two puts run at once on the blocking pool; each ends within its own 60 seconds, and
  // the one left behind by an early return is cancelled through cctx.
  platform::Bytes recBytes = rec.Marshal();
  std::string recKey = p2p::ipns::RecordKey(*id);
  cc::PostBlocking([r, cctx, recKey, recBytes, errs] {
    auto [tctx, tcancel] = cc::WithTimeout(cctx, std::chrono::seconds(60));
    Log()->Debugf("Storing ipns entry at: {}", recKey);
    auto res = r->PutValue(tctx, recKey, recBytes);
    tcancel();
    errs.TrySend(res ? std::nullopt : std::optional<Error>(res.error()));
  });
  if (rec.PubKey) {
    ++pending;
    std::string pkKey = "/pk/" + id->raw();
    platform::Bytes pkBytes = *rec.PubKey;
    cc::PostBlocking([r, cctx, pkKey, pkBytes, errs] {
      Log()->Debugf("Storing pubkey at: {}", pkKey);
      auto [tctx, tcancel] = cc::WithTimeout(cctx, std::chrono::seconds(60));
      auto res = r->PutValue(tctx, pkKey, pkBytes);
      tcancel();
      errs.TrySend(res ? std::nullopt : std::optional<Error>(res.error()));
    });
  }
  for (int i = 0; i < pending; ++i) {
    std::optional<Error> got;
    bool done = false;
    cc::Select sel;
    sel.Recv(errs, [&](std::optional<Error> e) { got = std::move(e); }).Done(ctx, [&] { done = true; });
    sel.Run();
    if (done) return std::unexpected(*ctx.Err());
    if (got) return std::unexpected(*got);
  }
  return {};
}

Result<void> InitializeKeyspace(const Context& ctx, Publisher& pub, pinner::Pinner& pins,
                                const p2p::core::crypto::PrivKey& sk) {
  auto empty = platform::unixfs::EmptyDirNode();
  if (auto r = pins.Pin(ctx, *empty, true); !r) return r;
  if (auto r = pins.Flush(ctx); !r) return r;
  return pub.Publish(ctx, sk, "/ipfs/" + empty->Cid().String());
}

}  // namespace ipfs::namesys
