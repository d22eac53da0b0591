#include "p2p/autonat/svc.h"

#include <algorithm>

#include "multiaddr/net/classes.h"
#include "multiaddr/protocol.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"

namespace p2p::autonat {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using cc::Task;

namespace {

network::Deadline SystemIn(std::chrono::steady_clock::duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// The IP component of `m` as text with its protocol code, or nothing.
std::optional<std::pair<int, std::string>> IPOf(const Multiaddr& m) {
  for (int code : {multiaddr::P_IP4, multiaddr::P_IP6}) {
    if (auto v = m.ValueForProtocol(code)) return std::make_pair(code, *v);
  }
  return std::nullopt;
}

Task<void> refuseStream(network::StreamPtr s) {
  (void)s->Reset();
  co_return;
}

}  // namespace

pb::Message newDialResponse(int32_t status, std::string text, const Multiaddr* addr) {
  pb::Message m;
  m.type = pb::Message_DIAL_RESPONSE;
  m.dialResponse.emplace();
  m.dialResponse->status = status;
  if (!text.empty()) m.dialResponse->statusText = std::move(text);
  if (addr) m.dialResponse->addr = addr->MarshalBinary();
  return m;
}

AutoNATService::AutoNATService(const cc::Context& ctx, std::shared_ptr<core::host::Host> h,
                               std::shared_ptr<core::host::Host> dialer, ServiceSettings settings,
                               platform::log::Logger log)
    : host_(std::move(h)), dialer_(std::move(dialer)), settings_(settings), log_(log.Named("autonat-svc")),
      window_(std::chrono::steady_clock::now()) {
  auto [c, cancel] = cc::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

std::shared_ptr<AutoNATService> AutoNATService::New(const cc::Context& ctx, std::shared_ptr<core::host::Host> h,
                                                    std::shared_ptr<core::host::Host> dialer,
                                                    ServiceSettings settings, platform::log::Logger log) {
  std::shared_ptr<AutoNATService> s(
      new AutoNATService(ctx, std::move(h), std::move(dialer), settings, std::move(log)));
  std::weak_ptr<AutoNATService> weak = s;
  s->host_->SetStreamHandler(AutoNATProto, [weak](network::StreamPtr st) -> Task<void> {
    auto self = weak.lock();
    if (!self || !self->admit()) return refuseStream(std::move(st));
    return self->counted(self->handleStream(std::move(st)));
  });
  return s;
}

AutoNATService::~AutoNATService() { Close(); }

void AutoNATService::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  host_->RemoveStreamHandler(AutoNATProto);
  cancel_();
  tasks_.Wait();
  if (dialer_) (void)dialer_->Close();
}

bool AutoNATService::admit() {
  std::lock_guard l(mu_);
  if (closed_) return false;
  tasks_.Add(1);
  return true;
}

Task<void> AutoNATService::counted(Task<void> t) {
  struct Done {
    AutoNATService* s;
    ~Done() { s->tasks_.Done(); }
  } done{this};
  co_await std::move(t);
}

bool AutoNATService::allow(const core::peer::ID& p) {
  std::lock_guard l(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_ >= settings_.ThrottleInterval) {
    window_ = now;
    global_ = 0;
    perPeer_.clear();
  }
  if (global_ >= settings_.ThrottleGlobalMax) return false;
  int& mine = perPeer_[p];
  if (mine >= settings_.ThrottlePeerMax) return false;
  ++mine;
  ++global_;
  return true;
}

Task<void> AutoNATService::handleStream(network::StreamPtr s) {
  const network::Deadline deadline = SystemIn(settings_.StreamTimeout);
  (void)s->SetDeadline(deadline);
  const core::peer::ID from = s->Conn().RemotePeer();
  const Multiaddr observed = s->Conn().RemoteMultiaddr();
  pb::Message req;
  auto rd = ReadMessage(*s, req, deadline);
  platform::Result<void> got = co_await std::move(rd);
  if (!got) {
    log_.Debug("error reading message", {{"peer", from.String()}, {"error", got.error().Text()}});
    (void)s->Reset();
    co_return;
  }
  auto answer = Answer(from, observed, std::move(req));
  pb::Message res = co_await std::move(answer);
  auto w = WriteMessage(*s, res);
  platform::Result<void> wrote = co_await std::move(w);
  if (!wrote) {
    (void)s->Reset();
    co_return;
  }
  (void)s->Close();
}

Task<pb::Message> AutoNATService::Answer(core::peer::ID p, Multiaddr observed, pb::Message req) {
  if (req.GetType() != pb::Message_DIAL) {
    co_return newDialResponse(pb::Message_E_BAD_REQUEST, "expected Dial message");
  }
  const pb::Message_Dial* dial = req.GetDial();
  const pb::Message_PeerInfo* pi = dial ? dial->GetPeer() : nullptr;
  if (!pi) co_return newDialResponse(pb::Message_E_BAD_REQUEST, "missing peer info");
  if (pi->id) {
    auto id = core::peer::IDFromBytes(*pi->id);
    if (!id || !(*id == p)) co_return newDialResponse(pb::Message_E_BAD_REQUEST, "peer id mismatch");
  }
  auto seen = IPOf(observed);
  if (!seen) co_return newDialResponse(pb::Message_E_INTERNAL_ERROR, "unexpected observed address");

  std::vector<Multiaddr> addrs;
  for (const auto& raw : pi->addrs) {
    auto m = multiaddr::NewMultiaddrBytes(raw);
    if (!m) continue;
    // Only the requester's own IP: never a dial to someone else on its word.
    auto ip = IPOf(*m);
    if (!ip || *ip != *seen) continue;
    if (!settings_.AllowPrivateAddrs && !multiaddr::net::IsPublicAddr(*m)) continue;
    if (std::find(addrs.begin(), addrs.end(), *m) == addrs.end()) addrs.push_back(std::move(*m));
  }
  if (addrs.empty()) co_return newDialResponse(pb::Message_E_DIAL_REFUSED, "no dialable addresses");
  if (!allow(p)) co_return newDialResponse(pb::Message_E_DIAL_REFUSED, "too many dials");

  auto [dctx, cancel] = cc::WithTimeout(ctx_, settings_.DialTimeout);
  struct CancelOnExit {
    cc::CancelFunc c;
    ~CancelOnExit() { c(); }
  } guard{cancel};
  auto& net = dialer_->Network();
  (void)net.ClosePeer(p);
  dialer_->Peerstore().ClearAddrs(p);
  dialer_->Peerstore().AddAddrs(p, addrs, core::peerstore::TempAddrTTL);
  auto op = net.DialPeer(dctx, p);
  platform::Result<network::ConnPtr> conn = co_await std::move(op);
  dialer_->Peerstore().ClearAddrs(p);
  if (!conn) {
    log_.Debug("dial-back failed", {{"peer", p.String()}, {"error", conn.error().Text()}});
    co_return newDialResponse(pb::Message_E_DIAL_ERROR, conn.error().Text());
  }
  const Multiaddr reached = (*conn)->RemoteMultiaddr();
  (void)net.ClosePeer(p);
  co_return newDialResponse(pb::Message_OK, "", &reached);
}

}  // namespace p2p::autonat
