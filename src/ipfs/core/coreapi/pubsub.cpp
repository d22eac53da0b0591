#include "ipfs/core/coreapi/pubsub.h"

#include "ipfs/log/eventlog.h"
#include "p2p/core/host/host.h"
#include "p2p/pubsub/pubsub.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/http/body_reader.h"

namespace ipfs::core::coreapi {

namespace peer = p2p::core::peer;

namespace {
const ipfs::log::EventLogger& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/coreapi"));
  return **log;
}
}  // namespace

const Error& ErrPubsubDisabled() {
  static const auto* e = new Error(
      "experimental pubsub feature not enabled. Run daemon with --enable-pubsub-experiment to "
      "use.");
  return *e;
}

PubSubAPI CoreAPI::PubSub() const { return PubSubAPI(*this); }

peer::ID PubSubMessage::From() const { return peer::ID::FromRaw(std::string(msg_->Msg.from.begin(), msg_->Msg.from.end())); }
Bytes PubSubMessage::Data() const { return Bytes(msg_->Msg.data.begin(), msg_->Msg.data.end()); }
Bytes PubSubMessage::Seq() const { return Bytes(msg_->Msg.seqno.begin(), msg_->Msg.seqno.end()); }
std::vector<std::string> PubSubMessage::Topics() const { return msg_->Msg.topicIDs; }

PubSubSubscription::PubSubSubscription(std::shared_ptr<p2p::pubsub::Subscription> sub,
                                       cc::CancelFunc cancel)
    : sub_(std::move(sub)), cancel_(std::move(cancel)) {}

PubSubSubscription::~PubSubSubscription() { (void)Close(); }

Result<PubSubMessage> PubSubSubscription::Next(const Context& ctx) {
  auto [m, ok] = sub_->Next(ctx);
  if (!ok || !m) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    return platform::Err("subscription cancelled");
  }
  return PubSubMessage(std::move(m));
}

Result<void> PubSubSubscription::Close() {
  if (cancel_) cancel_();
  discovery_.Join();
  if (sub_) sub_->Cancel();
  return {};
}

Result<void> PubSubAPI::checkNode() const {
  if (!api_.net.PubSub) return platform::Err(ErrPubsubDisabled());
  return api_.checkOnline(false);
}

Result<std::vector<std::string>> PubSubAPI::Ls(const Context&) const {
  if (auto r = checkNode(); !r) return std::unexpected(r.error());
  return api_.net.PubSub->GetTopics();
}

Result<std::vector<peer::ID>> PubSubAPI::Peers(const Context&, const std::string& topic) const {
  if (auto r = checkNode(); !r) return std::unexpected(r.error());
  return api_.net.PubSub->ListPeers(topic);
}

Result<void> PubSubAPI::Publish(const Context&, const std::string& topic, ByteView data) const {
  if (auto r = checkNode(); !r) return r;
  return api_.net.PubSub->Publish(topic, data);
}

Result<std::unique_ptr<PubSubSubscription>> PubSubAPI::Subscribe(const Context& ctx,
                                                                 const std::string& topic,
                                                                 bool discover) const {
  if (auto r = checkNode(); !r) return std::unexpected(r.error());
  auto sub = api_.net.PubSub->Subscribe(topic);
  if (!sub) return std::unexpected(sub.error());
  auto [dctx, cancel] = cc::WithCancel(api_.nctx);
  auto out = std::make_unique<PubSubSubscription>(std::move(*sub), cancel);
  if (!discover) return out;

  auto host = api_.net.Host;
  auto routing = api_.net.Routing;
  // The discovery keeps what it uses alive itself: the API may be gone before it ends.
  auto self = std::make_shared<CoreAPI>(api_);
  out->discovery_ = cc::Thread("pubsub-discovery", [self, host, routing, topic, dctx = dctx] {
    platform::http::StringBodyReader marker("floodsub:" + topic);
    auto blk = self->Block().Put(dctx, marker);
    if (!blk) {
      Log().Errorf("pubsub discovery: {}", blk.error().Text());
      return;
    }
    if (!routing || !host) return;
    auto [sctx, scancel] = cc::WithCancel(dctx);
    auto provs = routing->FindProvidersAsync(sctx, blk->path.cid, 10);
    for (;;) {
      auto [pi, ok] = provs.Recv();
      if (!ok) break;
      auto [cctx, ccancel] = cc::WithTimeout(sctx, std::chrono::seconds(10));
      auto r = cc::BlockOn(host->Connect(cctx, pi));
      ccancel();
      if (!r) {
        Log().Infof("pubsub discover: {}", r.error().Text());
      } else {
        Log().Infof("connected to pubsub peer:{}", pi.ID.String());
      }
    }
    scancel();
  });
  (void)ctx;
  return out;
}

}  // namespace ipfs::core::coreapi
