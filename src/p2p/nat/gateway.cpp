#include "p2p/nat/gateway.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <sys/select.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "platform/concurrency/mutex.h"

namespace p2p::nat {

const platform::Error& ErrNoNATFound() {
  static const auto* e = new platform::Error("no NAT found");
  return *e;
}

namespace {

std::string natpmpError(int code) {
  switch (code) {
    case NATPMP_ERR_SOCKETERROR: return "socket error";
    case NATPMP_ERR_CONNECTERR: return "cannot reach the gateway";
    case NATPMP_ERR_SENDERR: return "send failed";
    case NATPMP_ERR_RECVFROM: return "receive failed";
    case NATPMP_ERR_WRONGPACKETSOURCE: return "answer from another address";
    case NATPMP_ERR_NOTAUTHORIZED: return "not authorized";
    case NATPMP_ERR_NETWORKFAILURE: return "gateway network failure";
    case NATPMP_ERR_OUTOFRESOURCES: return "gateway out of resources";
    case NATPMP_ERR_UNSUPPORTEDVERSION: return "unsupported version";
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return "unsupported opcode";
    default: return "error " + std::to_string(code);
  }
}

// The host part of an "http://host:port/..." URL.
std::string urlHost(const std::string& url) {
  auto at = url.find("://");
  std::string rest = at == std::string::npos ? url : url.substr(at + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

class UPnPGateway final : public Gateway {
 public:
  UPnPGateway(UPNPUrls urls, IGDdatas data, std::string lanaddr)
      : urls_(urls), data_(data), lanaddr_(std::move(lanaddr)) {}
  ~UPnPGateway() override { FreeUPNPUrls(&urls_); }

  platform::Result<int> AddPortMapping(const std::string& proto, int intport, const std::string& desc,
                                       std::chrono::seconds lifetime) override {
    const std::string port = std::to_string(intport);
    const std::string lease = std::to_string(lifetime.count());
    std::string P = proto == "tcp" ? "TCP" : "UDP";
    // The same external port as the internal one is asked for: what peers already learnt of
    // this host stays valid.
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                                lanaddr_.c_str(), desc.c_str(), P.c_str(), nullptr, lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return platform::Err("UPnP AddPortMapping: " + std::string(strupnperror(r)));
    return intport;
  }
  platform::Result<void> DeletePortMapping(const std::string& proto, int intport) override {
    const std::string port = std::to_string(intport);
    std::string P = proto == "tcp" ? "TCP" : "UDP";
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), P.c_str(), nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return platform::Err("UPnP DeletePortMapping: " + std::string(strupnperror(r)));
    return {};
  }
  platform::Result<std::string> DeviceAddress() override {
    std::string h = urlHost(urls_.controlURL ? urls_.controlURL : "");
    if (h.empty()) return platform::Err("UPnP gateway has no control address");
    return h;
  }
  platform::Result<std::string> ExternalIP() override {
    char ip[64] = {0};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS) return platform::Err("UPnP GetExternalIPAddress: " + std::string(strupnperror(r)));
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) return platform::Err("UPnP gateway sent an invalid external IP");
    return std::string(ip);
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lanaddr_;
};

class NATPMPGateway final : public Gateway {
 public:
  NATPMPGateway(in_addr_t gw, std::chrono::milliseconds limit) : gw_(gw), limit_(limit) {}

  platform::Result<int> AddPortMapping(const std::string& proto, int intport, const std::string&,
                                       std::chrono::seconds lifetime) override {
    const int p = proto == "tcp" ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    auto r = exchange([&](natpmp_t* n) {
      return sendnewportmappingrequest(n, p, uint16_t(intport), uint16_t(intport), uint32_t(lifetime.count()));
    });
    if (!r) return std::unexpected(r.error());
    return int(r->pnu.newportmapping.mappedpublicport);
  }
  platform::Result<void> DeletePortMapping(const std::string& proto, int intport) override {
    // A lifetime of 0 with external port 0 deletes the mapping.
    const int p = proto == "tcp" ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    auto r = exchange([&](natpmp_t* n) { return sendnewportmappingrequest(n, p, uint16_t(intport), 0, 0); });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  platform::Result<std::string> DeviceAddress() override {
    in_addr a{};
    a.s_addr = gw_;
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  platform::Result<std::string> ExternalIP() override {
    auto r = exchange([](natpmp_t* n) { return sendpublicaddressrequest(n); });
    if (!r) return std::unexpected(r.error());
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &r->pnu.publicaddress.addr, buf, sizeof buf));
  }

 private:
  // One request and its answer, retried as the library says, within the time limit.
  template <class Send>
  platform::Result<natpmpresp_t> exchange(Send send) {
    natpmp_t n;
    if (int r = initnatpmp(&n, 1, gw_); r < 0) return platform::Err("NAT-PMP: " + natpmpError(r));
    struct Closer {
      natpmp_t* n;
      ~Closer() { closenatpmp(n); }
    } closer{&n};
    if (int r = send(&n); r < 0) return platform::Err("NAT-PMP: " + natpmpError(r));
    const auto end = std::chrono::steady_clock::now() + limit_;
    natpmpresp_t resp{};
    for (;;) {
      timeval tv{};
      getnatpmprequesttimeout(&n, &tv);
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return platform::Err("NAT-PMP: no answer from the gateway");
      const long long wait = std::min<long long>(left.count(), tv.tv_sec * 1000000LL + tv.tv_usec);
      tv.tv_sec = wait / 1000000;
      tv.tv_usec = wait % 1000000;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n.s, &fds);
      (void)select(n.s + 1, &fds, nullptr, nullptr, &tv);
      int r = readnatpmpresponseorretry(&n, &resp);
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) return platform::Err("NAT-PMP: " + natpmpError(r));
      return resp;
    }
  }

  in_addr_t gw_;
  std::chrono::milliseconds limit_;
};

// The default route's gateway, from the kernel's routing table.
std::optional<in_addr_t> defaultGateway() {
  std::ifstream f("/proc/net/route");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    if (!(in >> iface >> dest >> gw)) continue;
    if (dest != "00000000") continue;
    unsigned long v = std::strtoul(gw.c_str(), nullptr, 16);
    if (v != 0) return in_addr_t(v);
  }
  return std::nullopt;
}

}  // namespace

bool HasDefaultRoute() {
  std::ifstream f("/proc/net/route");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags;
    if (!(in >> iface >> dest >> gw >> flags)) continue;
    constexpr unsigned long kRouteUp = 0x1;
    if (dest == "00000000" && (std::strtoul(flags.c_str(), nullptr, 16) & kRouteUp) != 0) return true;
  }
  return false;
}

platform::Result<std::shared_ptr<Gateway>> DiscoverUPnP(const DiscoverOptions& opts) {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanaddr[64] = {0};
  if (!opts.upnpRootDescURL.empty()) {
    if (UPNP_GetIGDFromUrl(opts.upnpRootDescURL.c_str(), &urls, &data, lanaddr, sizeof lanaddr) != 1) {
      return std::unexpected(ErrNoNATFound());
    }
    // The library accepts any description; one without a WAN connection service is no gateway.
    if (!urls.controlURL || !*urls.controlURL || !*data.first.servicetype) {
      FreeUPNPUrls(&urls);
      return std::unexpected(ErrNoNATFound());
    }
    return std::shared_ptr<Gateway>(std::make_shared<UPnPGateway>(urls, data, lanaddr));
  }
  int err = 0;
  const int delay = int(std::min<long long>(opts.timeout.count(), 2000));
  UPNPDev* devs = upnpDiscover(delay, nullptr, nullptr, 0, 0, 2, &err);
  if (!devs) return std::unexpected(ErrNoNATFound());
  int r = UPNP_GetValidIGD(devs, &urls, &data, lanaddr, sizeof lanaddr);
  freeUPNPDevlist(devs);
  if (r != 1 && r != 2) {
    if (r != 0) FreeUPNPUrls(&urls);
    return std::unexpected(ErrNoNATFound());
  }
  return std::shared_ptr<Gateway>(std::make_shared<UPnPGateway>(urls, data, lanaddr));
}

platform::Result<std::shared_ptr<Gateway>> DiscoverNATPMP(const DiscoverOptions& opts) {
  std::optional<in_addr_t> gw;
  if (!opts.natpmpGateway.empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, opts.natpmpGateway.c_str(), &a) != 1) {
      return platform::Err("invalid NAT-PMP gateway address: " + opts.natpmpGateway);
    }
    gw = a.s_addr;
  } else {
    gw = defaultGateway();
  }
  if (!gw) return std::unexpected(ErrNoNATFound());
  auto g = std::make_shared<NATPMPGateway>(*gw, opts.timeout);
  // A gateway that tells its external address speaks NAT-PMP.
  if (!g->ExternalIP()) return std::unexpected(ErrNoNATFound());
  return std::shared_ptr<Gateway>(g);
}

platform::Result<std::shared_ptr<Gateway>> DiscoverGateway(const DiscoverOptions& opts) {
  // Both searches run at once; each is bounded by the time limit, and both are joined here.
  std::future<platform::Result<std::shared_ptr<Gateway>>> upnp, pmp;
  if (opts.upnp) upnp = std::async(std::launch::async, [&opts] { return DiscoverUPnP(opts); });
  if (opts.natpmp) pmp = std::async(std::launch::async, [&opts] { return DiscoverNATPMP(opts); });
  std::vector<std::shared_ptr<Gateway>> found;
  if (upnp.valid()) {
    if (auto g = upnp.get()) found.push_back(*g);
  }
  if (pmp.valid()) {
    if (auto g = pmp.get()) found.push_back(*g);
  }
  if (found.empty()) return std::unexpected(ErrNoNATFound());
  if (auto gw = defaultGateway()) {
    in_addr a{};
    a.s_addr = *gw;
    char buf[INET_ADDRSTRLEN];
    const std::string want = inet_ntop(AF_INET, &a, buf, sizeof buf);
    for (const auto& g : found) {
      if (auto d = g->DeviceAddress(); d && *d == want) return g;
    }
  }
  return found.front();
}

}  // namespace p2p::nat
