#include "ipfs/namesys/republisher/republisher.h"

#include "ipfs/log/eventlog.h"
#include "ipfs/namesys/publisher.h"
#include "p2p/ipns/record.h"
#include "platform/concurrency/select.h"

namespace ipfs::namesys::republisher {

namespace cc = platform::concurrency;
using std::chrono::nanoseconds;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("ipns-repub"));
  return *log;
}

}  // namespace

Republisher::Republisher(std::shared_ptr<Publisher> ns, std::shared_ptr<platform::datastore::Datastore> ds,
                         p2p::core::crypto::PrivKeyPtr self, std::shared_ptr<keystore::Keystore> ks)
    : ns_(std::move(ns)), ds_(std::move(ds)), self_(std::move(self)), ks_(std::move(ks)) {}

void Republisher::SetInterval(nanoseconds d) {
  std::lock_guard lock(mu_);
  interval_ = d;
}
void Republisher::SetRecordLifetime(nanoseconds d) {
  std::lock_guard lock(mu_);
  lifetime_ = d;
}
nanoseconds Republisher::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}
nanoseconds Republisher::RecordLifetime() const {
  std::lock_guard lock(mu_);
  return lifetime_;
}

void Republisher::Run(Context ctx) {
  const nanoseconds interval = Interval();
  auto next = cc::Context::Clock::now() +
              std::chrono::duration_cast<cc::Context::Clock::duration>(std::min<nanoseconds>(InitialRebroadcastDelay, interval));
  for (;;) {
    bool done = false;
    cc::Select sel;
    auto wait = next - cc::Context::Clock::now();
    sel.Done(ctx, [&] { done = true; }).Timeout(wait > wait.zero() ? wait : wait.zero());
    sel.Run();
    if (done) return;
    // The period counts from the start of a pass.
    next = cc::Context::Clock::now() + std::chrono::duration_cast<cc::Context::Clock::duration>(interval);
    if (auto r = republishEntries(ctx); !r) {
      Log()->Info("republisher failed to republish: ", r.error().Text());
      if (FailureRetryInterval < interval) {
        next = cc::Context::Clock::now() + std::chrono::duration_cast<cc::Context::Clock::duration>(
                                               nanoseconds(FailureRetryInterval));
      }
    }
  }
}

Result<void> Republisher::republishEntries(const Context& ctx) {
  auto [pctx, cancel] = cc::WithCancel(ctx);
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  // A failure on the node's own key must not starve the keystore's keys of their refresh: it
  // is kept and reported once they had their turn.
  std::optional<platform::Error> first;
  if (auto r = republishEntry(pctx, *self_); !r) first = r.error();
  if (ks_) {
    auto names = ks_->List();
    if (!names) return std::unexpected(first ? *first : names.error());
    for (const auto& name : *names) {
      auto sk = ks_->Get(name);
      if (!sk) return std::unexpected(first ? *first : sk.error());
      if (auto r = republishEntry(pctx, **sk); !r) return std::unexpected(first ? *first : r.error());
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

Result<void> Republisher::republishEntry(const Context& ctx, const p2p::core::crypto::PrivKey& sk) {
  auto id = p2p::core::peer::IDFromPrivateKey(sk);
  if (!id) return std::unexpected(id.error());
  Log()->Debugf("republishing ipns entry for {}", id->String());
  // getLastVal
  auto raw = ds_->Get(IpnsDsKey(*id));
  if (!raw) {
    if (raw.error().Is(platform::datastore::ErrNotFound())) return {};  // never published: nothing to refresh
    return std::unexpected(raw.error());
  }
  p2p::ipns::IpnsEntry e;
  if (auto r = e.Unmarshal(*raw); !r) return std::unexpected(r.error());
  std::string path = platform::ToString(e.GetValue());
  Time eol = Time::Now().Add(RecordLifetime().count());
  return ns_->PublishWithEOL(ctx, sk, path, eol);
}

}  // namespace ipfs::namesys::republisher
