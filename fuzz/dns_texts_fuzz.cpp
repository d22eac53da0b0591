// DNS TXT texts, as a name server may answer them, into every parser of them: the multiaddress
// resolver's /dnsaddr records (directly and through the swarm command's address resolution),
// DNSLink resolution of the name system (one step and recursive), the `dns` command's own run
// with its argument and option bound, and the DNSLink entry parser. The look-ups are answered by a stub from the
// input, in place of the system's resolver; A and AAAA look-ups answer one address of each.
//
// An input is texts separated by NUL bytes. The first byte of the first text picks the
// entrance, the rest of that text is the name or address asked for; every further text is one
// TXT record. A record "@<name> <text>" answers only look-ups of <name> (with or without its
// final dot); other records answer every look-up of the address resolver, and the name
// system's look-ups of the asked domain only; a record "!" makes every look-up fail. Nothing
// may crash or hang, and:
//   - every address the resolver gives reads back from its text form as the same address, and
//     when the asked /dnsaddr address had components after the name, each ends with them;
//   - the name system's paths and the command's one emitted value are content paths ("/...");
//   - a DNSLink entry that parses gives a path that parses as the same path again.
//
// With ZULN_WRITE_SEEDS=<folder> the target writes its seeds there, their texts built with
// the program's own multiaddress, CID and path encoders, and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/core/commands/dns.h"
#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/name/name.h"
#include "ipfs/core/commands/swarm.h"
#include "ipfs/namesys/namesys.h"
#include "multiaddr/madns/madns.h"
#include "multiaddr/multiaddr.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/context.h"
#include "platform/multiformats/multihash.h"

#include "fixed_key.h"
#include "libfuzzer_flags.h"

namespace {

namespace cc = platform::concurrency;
namespace madns = multiaddr::madns;
namespace namesys = ipfs::namesys;
using multiaddr::Multiaddr;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dns_texts: %s\n", what);
    std::abort();
  }
}

// The TXT records of the current input.
struct Records {
  std::vector<std::string> texts;
  // When set, records without a name answer only look-ups of this domain and its "_dnslink."
  // name: a DNSLink record pointing elsewhere then needs a record of its own to loop.
  std::string domain;

  platform::Result<std::vector<std::string>> Lookup(std::string_view name) const {
    std::string_view bare = name;
    if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    std::vector<std::string> out;
    for (const auto& t : texts) {
      if (t == "!") return platform::Err("lookup " + std::string(name) + ": no such host");
      if (!t.starts_with('@')) {
        if (domain.empty() || bare == domain || bare == "_dnslink." + domain) out.push_back(t);
        continue;
      }
      const auto sp = t.find(' ');
      if (sp == std::string::npos) continue;
      std::string_view n = std::string_view(t).substr(1, sp - 1);
      if (!n.empty() && n.back() == '.') n.remove_suffix(1);
      if (n == bare) out.push_back(t.substr(sp + 1));
    }
    return out;
  }
};

// Each input's records are their own: a look-up task of the name system may still run after
// its Resolve returned.
using RecordsPtr = std::shared_ptr<const Records>;

class StubBackend final : public madns::Backend {
 public:
  explicit StubBackend(RecordsPtr r) : r_(std::move(r)) {}
  platform::Result<std::vector<madns::IPAddr>> LookupIPAddr(const cc::Context&, std::string_view) override {
    madns::IPAddr v6;
    v6.ip[15] = 1;
    return std::vector<madns::IPAddr>{madns::IPAddr::V4(192, 0, 2, 1), v6};
  }
  platform::Result<std::vector<std::string>> LookupTXT(const cc::Context&, std::string_view name) override {
    return r_->Lookup(name);
  }

 private:
  RecordsPtr r_;
};

namesys::LookupTXTFunc StubTXT(RecordsPtr r) {
  return [r](const std::string& fqdn) { return r->Lookup(fqdn); };
}

void CheckAddrs(const std::vector<Multiaddr>& found) {
  for (const auto& a : found) {
    auto back = multiaddr::NewMultiaddr(a.String());
    Check(back && back->Equal(a), "a resolved address does not read back from its text");
  }
}

void ResolveAddr(const RecordsPtr& recs, const std::string& query) {
  auto m = multiaddr::NewMultiaddr(query);
  if (!m) m = multiaddr::NewMultiaddr("/dnsaddr/" + query);
  if (!m) return;
  auto r = madns::Resolver(std::make_shared<StubBackend>(recs)).Resolve(cc::Background(), *m);
  if (!r) return;
  CheckAddrs(*r);
  // What follows the first /dnsaddr component filters the records: every one found ends with it.
  auto [before, from] = multiaddr::SplitFunc(*m, [](const multiaddr::Component& c) {
    return c.Protocol().Code == multiaddr::P_DNSADDR;
  });
  if (!from || before) return;  // the filter holds for an address that starts with the name
  auto [first, rest] = multiaddr::SplitFirst(*from);
  if (!rest) return;
  const std::string tail = rest->String();
  for (const auto& a : *r) {
    const std::string s = a.String();
    Check(s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0,
          "a /dnsaddr record was taken that does not end with the asked address");
  }
}

void ResolveSwarmAddrs(const RecordsPtr& recs, const std::string& query) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at <= query.size()) {
    const size_t sp = query.find(' ', at);
    texts.push_back(query.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  auto r = ipfs::core::commands::parseAddresses(cc::Background(), texts,
                                                      madns::Resolver(std::make_shared<StubBackend>(recs)));
  (void)r;
}

void ResolveName(const RecordsPtr& recs, const std::string& query, bool oneStep) {
  auto resolver = std::make_shared<namesys::DNSResolver>(StubTXT(recs));
  std::vector<namesys::ResolveOpt> opts;
  if (oneStep) opts.push_back(namesys::Depth(1));
  auto [path, err] = resolver->Resolve(cc::Background(), query, opts);
  if (!err || err->Is(namesys::ErrResolveRecursion())) Check(path.starts_with('/'), "a resolved name is no path");
}

// What the command emits.
class Capture final : public ipfs::cmds::ResponseEmitter {
 public:
  platform::Result<void> CloseWithError(std::optional<platform::Error>) override { return {}; }
  platform::Result<void> Emit(ipfs::cmds::Value v) override {
    values.push_back(std::move(v));
    return {};
  }
  void SetLength(uint64_t) override {}
  std::vector<ipfs::cmds::Value> values;
};

// The command's own Run, given its argument and option as the command layer binds them.
void RunCommand(const RecordsPtr& recs, const std::string& query, bool oneStep) {
  auto cmd = ipfs::core::commands::DNSCmd(StubTXT(recs));
  ipfs::cmds::Request req;
  req.Context = cc::Background();
  req.Command = cmd.get();
  req.Path = {"dns"};
  req.Arguments = {query};
  req.Options["recursive"] = ipfs::cmds::Value(!oneStep);
  Capture out;
  auto r = cmd->Run(req, out, ipfs::cmds::Environment{});
  if (!r) return;
  Check(out.values.size() == 1, "the dns command emitted other than one value");
  const auto* one = out.values[0].As<ipfs::cmds::Single>();
  Check(one != nullptr, "the dns command emitted a stream");
  const auto* p = one->value.As<ipfs::core::commands::name::ResolvedPath>();
  Check(p != nullptr && p->Path.starts_with('/'), "the dns command emitted no path");
}

void ParseEntries(const Records& recs) {
  for (const auto& t : recs.texts) {
    auto p = namesys::ParseDNSLinkEntry(t);
    if (!p) continue;
    auto again = namesys::ParseDNSLinkEntry("dnslink=" + *p);
    Check(again && *again == *p, "a DNSLink entry's path does not parse as itself");
  }
}

// ---- seeds ----

void WriteSeeds(const std::string& dir) {
  auto mh = platform::multiformats::Sum(platform::AsBytes(std::string_view("hello")), platform::multiformats::kSha2_256);
  const auto cid = *platform::cid::Cid::NewV1(0x70, *mh);
  const auto v0 = *platform::cid::Cid::NewV0(*mh);
  auto key = fuzz::FixedKey(20);
  const auto id = *p2p::core::peer::IDFromPrivateKey(*key);
  const std::string p2p = "/p2p/" + id.String();
  const std::string tcp = multiaddr::StringCast("/ip4/192.0.2.7/tcp/4001").String();
  const std::string quic = multiaddr::StringCast("/ip6/2001:db8::1/udp/4001/quic").String();
  auto write = [&](const std::string& name, char mode, const std::string& query, const std::vector<std::string>& recs) {
    std::string out(1, mode);
    out += query;
    for (const auto& r : recs) {
      out.push_back('\0');
      out += r;
    }
    std::ofstream(dir + "/" + name, std::ios::binary) << out;
  };
  // 0: the multiaddress resolver.
  write("dnsaddr_records", '0', "/dnsaddr/bootstrap.example.com",
        {"dnsaddr=" + tcp + p2p, "dnsaddr=" + quic + p2p, "unrelated text", "dnsaddr=not an address"});
  write("dnsaddr_filtered_by_peer", '0', "/dnsaddr/bootstrap.example.com" + p2p,
        {"dnsaddr=" + tcp + p2p, "dnsaddr=" + tcp + "/p2p/" + v0.String()});
  write("dnsaddr_nested", '0', "/dnsaddr/a.example.com",
        {"@_dnsaddr.a.example.com dnsaddr=/dnsaddr/b.example.com" + p2p, "@_dnsaddr.b.example.com dnsaddr=" + tcp + p2p});
  write("dns4_then_tcp", '0', "/dns4/node.example.com/tcp/4001", {});
  write("lookup_fails", '0', "/dnsaddr/x.example.com", {"!"});
  // 1: the swarm command's address resolution.
  write("swarm_addrs", '1', "/dnsaddr/bootstrap.example.com " + tcp + p2p, {"dnsaddr=" + quic + p2p});
  // 2 and 3: the name system, recursive and one step.
  write("dnslink_sub", '2', "ipfs.io", {"@_dnslink.ipfs.io dnslink=/ipfs/" + cid.String(), "@ipfs.io unrelated"});
  write("dnslink_root_bare_cid", '3', "docs.example.com/a/b", {"@docs.example.com " + v0.String()});
  write("dnslink_chain", '2', "a.example.com",
        {"@_dnslink.a.example.com dnslink=/ipns/b.example.com", "@_dnslink.b.example.com dnslink=/ipfs/" + cid.String() + "/x"});
  write("dnslink_loop", '2', "loop.example.com",
        {"dnslink=/ipns/loop2.example.com", "@_dnslink.loop2.example.com dnslink=/ipns/loop.example.com"});
  write("dnslink_eth", '3', "name.eth", {"@_dnslink.name.eth.eth.link dnslink=/ipfs/" + cid.String()});
  // 4 and 5: the dns command, recursive and one step.
  write("dns_command", '4', "ipfs.io/sub", {"dnslink=/ipns/" + id.String()});
  write("dns_command_one_step", '5', "recursive.ipfs.io", {"dnslink=/ipns/ipfs.io"});
  // 6: the entry parser alone.
  write("entries", '6', "", {"dnslink=/ipfs/" + cid.String() + "/a%20b", "dnslink=", "dnslink=/ipns/" + id.String(),
                             v0.String(), "dnslink=/ipld/" + cid.String()});
  std::fprintf(stderr, "seeds written to %s\n", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::InitSubsystemTarget(argc, argv, WriteSeeds, [] {});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  size_t at = 0;
  for (;;) {
    const size_t z = in.find('\0', at);
    texts.emplace_back(in.substr(at, z == std::string_view::npos ? std::string_view::npos : z - at));
    if (z == std::string_view::npos) break;
    at = z + 1;
  }
  if (texts.size() > 64) texts.resize(64);
  const char mode = texts[0].empty() ? '0' : texts[0][0];
  const std::string query = texts[0].empty() ? "" : texts[0].substr(1);
  auto recs = std::make_shared<Records>();
  recs->texts.assign(texts.begin() + 1, texts.end());
  if (const uint8_t m = uint8_t(uint8_t(mode) - '0') % 7; m >= 2 && m <= 5) {
    recs->domain = query.substr(0, query.find('/'));
    if (!recs->domain.empty() && recs->domain.back() == '.') recs->domain.pop_back();
  }
  switch (uint8_t(uint8_t(mode) - '0') % 7) {
    case 0: ResolveAddr(recs, query); break;
    case 1: ResolveSwarmAddrs(recs, query); break;
    case 2: ResolveName(recs, query, false); break;
    case 3: ResolveName(recs, query, true); break;
    case 4: RunCommand(recs, query, false); break;
    case 5: RunCommand(recs, query, true); break;
    default: break;
  }
  ParseEntries(*recs);
  return 0;
}
