#include "p2p/discovery/mdns/mdns.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "multiaddr/net/convert.h"
#include "multiaddr/protocol.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/net/errors.h"
#include "platform/net/udp.h"

namespace p2p::discovery::mdns {

namespace cc = platform::concurrency;
using multiaddr::Multiaddr;
using platform::Bytes;
using platform::Result;

namespace {

// Records are announced with the usual multicast DNS lifetime of two minutes.
constexpr uint32_t kTTL = 120;

std::string ipText(const Bytes& ip) {
  if (ip.size() != 4) return "<nil>";
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

std::string lower(const Name& n) {
  std::string s = NameString(n);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool endsWith(const Name& n, const Name& suffix) {
  if (n.size() < suffix.size()) return false;
  return NameEqual(Name(n.end() - long(suffix.size()), n.end()), suffix);
}

struct dialable {
  std::vector<multiaddr::net::NetAddr> tcp, quic;
};

// The host's TCP and QUIC listen addresses as socket addresses, in their order.
Result<dialable> getDialableListenAddrs(core::host::Host& h) {
  auto addrs = h.Network().InterfaceListenAddresses();
  if (!addrs) return std::unexpected(addrs.error());
  dialable out;
  for (const auto& a : *addrs) {
    auto na = multiaddr::net::ToNetAddr(a);
    if (!na) continue;
    const auto protos = a.Protocols();
    if ((na->Network == "tcp4" || na->Network == "tcp6") && protos.size() == 2) {
      out.tcp.push_back(*na);
    } else if ((na->Network == "udp4" || na->Network == "udp6") && protos.size() == 3 &&
               protos[2].Code == multiaddr::P_QUIC) {
      out.quic.push_back(*na);
    }
  }
  if (out.tcp.empty() && out.quic.empty()) return platform::Err("failed to find good external addr from peerhost");
  return out;
}

std::string localHostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

class mdnsService final : public Service {
 public:
  mdnsService(std::shared_ptr<core::host::Host> h, std::string tag, std::chrono::nanoseconds interval,
              platform::log::Logger log, Settings settings)
      : host_(std::move(h)), tag_(std::move(tag)), interval_(interval), log_(std::move(log)),
        settings_(std::move(settings)) {}

  ~mdnsService() override {
    if (proc_) (void)proc_->Close();
  }

  Result<void> start(const cc::Context& ctx, uint16_t port, std::vector<Bytes> ips) {
    const std::string self = host_->ID().String();
    serviceName_ = ParseName(tag_ + "." + mdnsDomain);
    instanceName_ = Name{self};
    instanceName_.insert(instanceName_.end(), serviceName_.begin(), serviceName_.end());
    hostName_ = ParseName(localHostName());
    port_ = port;
    txt_ = self;
    if (ips.empty()) ips = hostIPs();
    ips_ = std::move(ips);
    // The record must be writable before anything is announced.
    if (auto probe = Pack(answerFor(Question{serviceName_, TypePTR})); !probe) return std::unexpected(probe.error());

    boost::system::error_code ec;
    auto group = boost::asio::ip::make_address_v4(settings_.Group, ec);
    if (ec) return platform::Err("mdns: bad group " + settings_.Group);
    auto iface = boost::asio::ip::address_v4::any();
    if (!settings_.Interface.empty()) {
      iface = boost::asio::ip::make_address_v4(settings_.Interface, ec);
      if (ec) return platform::Err("mdns: bad interface address " + settings_.Interface);
    }
    group_ = platform::net::UdpEndpoint(group, settings_.Port);
    proc_ = cc::Process::New(nullptr, ctx);
    proc_->CloseAfter(ctx);
    auto sock = platform::net::UdpSocket::BindMulticast(group_, iface, proc_->Context());
    if (!sock) return std::unexpected(sock.error());
    sock_ = *sock;
    proc_->Go([this](cc::Context c) { return readLoop(c); });
    proc_->Go([this](cc::Context c) { return pollForEntries(c); });
    return {};
  }

  Result<void> Close() override {
    serving_ = false;
    return {};
  }

  void RegisterNotifee(NotifeePtr n) override {
    cc::ScopedLock l(lk_);
    notifees_.push_back(std::move(n));
  }

  void UnregisterNotifee(const NotifeePtr& n) override {
    cc::ScopedLock l(lk_);
    auto it = std::find(notifees_.begin(), notifees_.end(), n);
    if (it != notifees_.end()) notifees_.erase(it);
  }

 private:
  struct Query {
    cc::Chan<ServiceEntry> ch = cc::Chan<ServiceEntry>::Make(entryQueueSize);
    std::map<std::string, ServiceEntry> entries;
    std::map<std::string, std::pair<Bytes, Bytes>> hosts;  // host name -> (v4, v6)
  };

  // The addresses the host name stands for when the host listens on no IP of its own kind:
  // the machine's IPv4 interface addresses.
  static std::vector<Bytes> hostIPs() {
    std::vector<Bytes> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
      Bytes ip(p, p + 4);
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    ::freeifaddrs(list);
    return out;
  }

  // The records that answer one question about this host; empty when it asks about another.
  Message answerFor(const Question& q) const {
    Message m;
    m.response = true;
    m.authoritative = true;
    auto srv = [&] {
      RR r{instanceName_, TypeSRV, ClassINET, true, kTTL};
      r.target = hostName_;
      r.port = port_;
      return r;
    };
    auto txt = [&] {
      RR r{instanceName_, TypeTXT, ClassINET, true, kTTL};
      r.txt = {txt_};
      return r;
    };
    auto addrs = [&](std::vector<RR>& to, uint16_t only) {
      for (const auto& ip : ips_) {
        const uint16_t t = ip.size() == 4 ? TypeA : TypeAAAA;
        if (only != TypeANY && only != t) continue;
        RR r{hostName_, t, ClassINET, true, kTTL};
        r.ip = ip;
        to.push_back(std::move(r));
      }
    };
    const bool any = q.type == TypeANY;
    if (NameEqual(q.name, serviceName_) && (any || q.type == TypePTR)) {
      RR ptr{serviceName_, TypePTR, ClassINET, false, kTTL};
      ptr.target = instanceName_;
      m.answers.push_back(std::move(ptr));
      m.additionals.push_back(srv());
      m.additionals.push_back(txt());
      addrs(m.additionals, TypeANY);
    } else if (NameEqual(q.name, instanceName_)) {
      if (any || q.type == TypeSRV) m.answers.push_back(srv());
      if (any || q.type == TypeTXT) m.answers.push_back(txt());
      if (!m.answers.empty()) addrs(m.additionals, TypeANY);
    } else if (NameEqual(q.name, hostName_) && (any || q.type == TypeA || q.type == TypeAAAA)) {
      addrs(m.answers, q.type);
    }
    return m;
  }

  cc::Task<void> readLoop(cc::Context ctx) {
    std::vector<uint8_t> buf(MaxPacketSize);
    while (!ctx.Err()) {
      auto op = sock_->ReceiveFrom(buf);
      auto r = co_await std::move(op);
      if (!r) {
        if (r.error().Is(platform::net::ErrTimeout())) continue;
        co_return;
      }
      auto [n, from] = *r;
      auto msg = Unpack(platform::ByteView(buf.data(), n));
      if (!msg) {
        log_.Debug("failed to unpack mdns packet from " + from.address().to_string() + ": " + msg.error().Text());
        continue;
      }
      if (msg->response) {
        onResponse(*msg);
      } else if (msg->opcode == 0 && serving_) {
        answer(*msg, from);
      }
    }
  }

  void answer(const Message& query, const platform::net::UdpEndpoint& from) {
    Message reply;
    reply.response = true;
    reply.authoritative = true;
    bool unicast = from.port() != settings_.Port;
    for (const auto& q : query.questions) {
      Message a = answerFor(q);
      if (a.answers.empty()) continue;
      unicast = unicast || q.unicastResponse;
      reply.answers.insert(reply.answers.end(), a.answers.begin(), a.answers.end());
      reply.additionals.insert(reply.additionals.end(), a.additionals.begin(), a.additionals.end());
    }
    if (reply.answers.empty()) return;
    // A legacy query from another port gets its own id and questions back, directly.
    if (from.port() != settings_.Port) {
      reply.id = query.id;
      reply.questions = query.questions;
    }
    auto packed = Pack(reply);
    if (!packed) return;
    // Sent at once from the reader (the query loop may be sending too); a full send buffer
    // drops the answer, which the next query asks for again.
    if (auto r = sock_->TrySendTo(*packed, unicast ? from : group_); !r) {
      log_.Debug("mdns answer failed: " + r.error().Text());
    }
  }

  void onResponse(const Message& m) {
    std::shared_ptr<Query> q;
    {
      cc::ScopedLock l(qmu_);
      q = active_;
    }
    if (!q) return;
    std::vector<ServiceEntry> ready;
    {
      cc::ScopedLock l(qmu_);
      auto entry = [&](const Name& instance) -> ServiceEntry* {
        const std::string key = lower(instance);
        auto it = q->entries.find(key);
        if (it != q->entries.end()) return &it->second;
        if (q->entries.size() >= maxPendingEntries) return nullptr;
        ServiceEntry e;
        e.instance = instance;
        return &q->entries.emplace(key, std::move(e)).first->second;
      };
      auto records = [&](auto&& fn) {
        for (const auto* list : {&m.answers, &m.additionals}) {
          for (const auto& rr : *list) fn(rr);
        }
      };
      records([&](const RR& rr) {
        if (rr.type == TypePTR && NameEqual(rr.name, serviceName_) && endsWith(rr.target, serviceName_)) {
          entry(rr.target);
        } else if (rr.type == TypeSRV && endsWith(rr.name, serviceName_)) {
          if (auto* e = entry(rr.name)) {
            e->host = rr.target;
            e->port = rr.port;
          }
        } else if (rr.type == TypeTXT && endsWith(rr.name, serviceName_)) {
          if (auto* e = entry(rr.name)) {
            std::string info;
            for (size_t i = 0; i < rr.txt.size(); ++i) info += (i ? "|" : "") + rr.txt[i];
            e->info = std::move(info);
            e->hasTXT = true;
          }
        } else if (rr.type == TypeA || rr.type == TypeAAAA) {
          const std::string key = lower(rr.name);
          if (!q->hosts.count(key) && q->hosts.size() >= maxPendingEntries) return;
          auto& h = q->hosts[key];
          (rr.type == TypeA ? h.first : h.second) = rr.ip;
        }
      });
      for (auto& [key, e] : q->entries) {
        if (e.sent) continue;
        auto h = q->hosts.find(lower(e.host));
        if (h != q->hosts.end() && !e.host.empty()) {
          if (!h->second.first.empty()) e.addrV4 = h->second.first;
          if (!h->second.second.empty()) e.addrV6 = h->second.second;
        }
        if (e.complete()) {
          e.sent = true;
          ready.push_back(e);
        }
      }
      // Under the lock, as the query loop closes the queue under it. A full queue drops the
      // entry: the next query finds it again, and a flood of answers cannot hold up the
      // socket's reader.
      if (active_ != q) return;
      for (auto& e : ready) {
        if (!q->ch.TrySend(std::move(e))) log_.Debug("mdns entry queue full, entry dropped");
      }
    }
  }

  cc::Task<void> pollForEntries(cc::Context ctx) {
    for (;;) {
      const auto cycleStart = std::chrono::steady_clock::now();
      auto q = std::make_shared<Query>();
      proc_->Go([this, ch = q->ch](cc::Context) -> cc::Task<void> {
        for (;;) {
          auto op = cc::AsyncRecv(ch);
          auto r = co_await std::move(op);
          if (!r.ok) co_return;
          handleEntry(r.value);
        }
      });
      log_.Debug("starting mdns query");
      {
        cc::ScopedLock l(qmu_);
        active_ = q;
      }
      Message query;
      query.questions.push_back(Question{serviceName_, TypePTR, ClassINET, false});
      auto packed = Pack(query);
      Result<void> sent = packed ? Result<void>{} : std::unexpected(packed.error());
      if (sent) {
        auto r = sock_->TrySendTo(*packed, group_);
        if (!r) {
          sent = std::unexpected(r.error());
        } else if (!*r) {
          sent = platform::Err("send buffer full");
        }
      }
      if (!sent) {
        log_.Error("mdns lookup error: " + sent.error().Text());
      } else {
        // The query lasts its whole time-out, as answers keep coming.
        auto op = cc::AsyncSleep(ctx, settings_.QueryTimeout);
        (void)co_await std::move(op);
      }
      {
        cc::ScopedLock l(qmu_);
        active_.reset();
        q->ch.Close();
      }
      log_.Debug("mdns query complete");
      if (ctx.Err()) break;
      // One pending tick at most: a cycle longer than the interval is followed at once.
      const auto next = cycleStart + interval_;
      const auto now = std::chrono::steady_clock::now();
      if (next > now) {
        auto op = cc::AsyncSleep(ctx, next - now);
        if (!co_await std::move(op)) break;
      }
    }
    log_.Debug("mdns service halting");
  }

  void handleEntry(const ServiceEntry& e) {
    log_.Debug("Handling MDNS entry: " + ipText(e.addrV4) + ":" + std::to_string(e.port) + " " + e.info);
    auto mpeer = core::peer::Decode(e.info);
    if (!mpeer) {
      log_.Warn("Error parsing peer ID from mdns entry: " + mpeer.error().Text());
      return;
    }
    if (*mpeer == host_->ID()) {
      log_.Debug("got our own mdns entry, skipping");
      return;
    }
    if (e.addrV4.size() != 4) {
      log_.Warn("Error parsing multiaddr from mdns entry: no IPv4 address");
      return;
    }
    auto tcp = multiaddr::net::FromNetAddr({"tcp4", e.addrV4, "", e.port, ""});
    auto udp = multiaddr::net::FromNetAddr({"udp4", e.addrV4, "", e.port, ""});
    if (!tcp || !udp) {
      log_.Warn("Error parsing multiaddr from mdns entry: " + (tcp ? udp.error() : tcp.error()).Text());
      return;
    }
    core::peer::AddrInfo pi{*mpeer, {*tcp, udp->Encapsulate(multiaddr::StringCast("/quic"))}};
    cc::ScopedLock l(lk_);
    for (const auto& n : notifees_) {
      proc_->Go([n, pi](cc::Context) -> cc::Task<void> {
        auto op = n->HandlePeerFound(pi);
        co_await std::move(op);
      });
    }
  }

  const std::shared_ptr<core::host::Host> host_;
  const std::string tag_;
  const std::chrono::steady_clock::duration interval_;
  const platform::log::Logger log_;
  const Settings settings_;
  Name serviceName_, instanceName_, hostName_;
  uint16_t port_ = 0;
  std::string txt_;
  std::vector<Bytes> ips_;
  platform::net::UdpEndpoint group_;
  std::atomic<bool> serving_{true};
  std::shared_ptr<cc::Process> proc_;
  std::shared_ptr<platform::net::UdpSocket> sock_;

  cc::Mutex lk_;
  std::vector<NotifeePtr> notifees_ GUARDED_BY(lk_);
  cc::Mutex qmu_;
  std::shared_ptr<Query> active_ GUARDED_BY(qmu_);
};

}  // namespace

Result<std::shared_ptr<Service>> NewMdnsService(const cc::Context& ctx, std::shared_ptr<core::host::Host> host,
                                                std::chrono::nanoseconds interval, std::string serviceName,
                                                platform::log::Logger log, Settings settings) {
  if (interval.count() <= 0) {
    log.Warn("mdns interval " + std::to_string(interval.count()) + "ns is not positive; using " +
             std::to_string(DefaultInterval.count()) + "s");
    interval = DefaultInterval;
  }
  uint16_t port = DefaultPort;
  std::vector<Bytes> ips;
  if (auto addrs = getDialableListenAddrs(*host); !addrs) {
    log.Warn(addrs.error().Text());
  } else {
    const auto& use = addrs->tcp.empty() ? addrs->quic : addrs->tcp;
    port = use.front().Port;
    for (const auto& a : use) {
      if (std::find(ips.begin(), ips.end(), a.IP) == ips.end()) ips.push_back(a.IP);
    }
  }
  if (serviceName.empty()) serviceName = ServiceTag;
  auto s = std::make_shared<mdnsService>(std::move(host), std::move(serviceName), interval, std::move(log),
                                         std::move(settings));
  if (auto r = s->start(ctx, port, std::move(ips)); !r) return std::unexpected(r.error());
  return std::shared_ptr<Service>(s);
}

}  // namespace p2p::discovery::mdns
