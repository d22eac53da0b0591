// Whole DNS answer messages, as a name server sends them, into the resolver's own reading of
// them: the resolver library's parse of the header, question and answer records (names,
// compression pointers, record lengths), the walk over each TXT record's length-prefixed
// strings, and what the texts found then feed: the multiaddress resolver's /dnsaddr records
// and the name system's DNSLink resolution. Every TXT look-up is answered with the input
// itself, as the system's resolver would hand it over; A and AAAA look-ups answer one address
// of each.
//
// The low two bits of the message's ID pick where the texts go: 0 a /dnsaddr address, 1 a
// DNSLink name, 2 both, 3 the walk alone. Nothing may crash or hang, and:
//   - a message gives at most one text per answer record, none longer than the message;
//   - every address the resolver gives reads back from its text form as the same address;
//   - a resolved name is a content path ("/...").
//
// With ZULN_WRITE_SEEDS=<folder> the target writes its seeds there, their texts built with
// the program's own multiaddress and CID encoders, and exits.
#include <arpa/nameser.h>
#include <resolv.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    std::fprintf(stderr, "dns_message: %s\n", what);
    std::abort();
  }
}

using Message = std::shared_ptr<const std::vector<uint8_t>>;

// The look-ups of the resolvers, answered by the message.
class MessageBackend final : public madns::Backend {
 public:
  explicit MessageBackend(Message m) : m_(std::move(m)) {}
  platform::Result<std::vector<madns::IPAddr>> LookupIPAddr(const cc::Context&, std::string_view) override {
    madns::IPAddr v6;
    v6.ip[15] = 1;
    return std::vector<madns::IPAddr>{madns::IPAddr::V4(192, 0, 2, 1), v6};
  }
  platform::Result<std::vector<std::string>> LookupTXT(const cc::Context&, std::string_view) override {
    return madns::TXTAnswerTexts(*m_);
  }

 private:
  Message m_;
};

void Walk(const std::vector<uint8_t>& m) {
  auto texts = madns::TXTAnswerTexts(m);
  if (!texts) return;
  ns_msg msg;
  Check(ns_initparse(m.data(), int(m.size()), &msg) == 0, "a message that walked does not parse");
  Check(texts->size() <= size_t(ns_msg_count(msg, ns_s_an)), "more texts than answer records");
  for (const auto& t : *texts) Check(t.size() <= m.size(), "a text longer than its message");
}

void ResolveAddr(const Message& m) {
  auto r = madns::Resolver(std::make_shared<MessageBackend>(m))
               .Resolve(cc::Background(), multiaddr::StringCast("/dnsaddr/bootstrap.example.com"));
  if (!r) return;
  for (const auto& a : *r) {
    auto back = multiaddr::NewMultiaddr(a.String());
    Check(back && back->Equal(a), "a resolved address does not read back from its text");
  }
}

void ResolveName(const Message& m) {
  // Each look-up task of the name system holds the message: one may still run after Resolve.
  auto resolver = std::make_shared<namesys::DNSResolver>(
      [m](const std::string&) { return madns::TXTAnswerTexts(*m); });
  auto [path, err] = resolver->Resolve(cc::Background(), "example.com", {});
  if (!err || err->Is(namesys::ErrResolveRecursion())) Check(path.starts_with('/'), "a resolved name is no path");
}

// ---- seeds ----

// A DNS answer message: the question for `name` (TXT, IN), then one record per entry, each
// owner name a pointer to the question's name. A TXT entry is its strings; another type is
// given as raw rdata.
struct Record {
  uint16_t type = ns_t_txt;
  std::vector<std::string> strings;  // TXT
  std::string rdata;                 // other types
};

void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

std::string BuildMessage(uint16_t id, const std::string& name, const std::vector<Record>& records) {
  std::string out;
  Put16(out, id);
  Put16(out, 0x8180);  // a response, recursion desired and available, no error
  Put16(out, 1);
  Put16(out, uint16_t(records.size()));
  Put16(out, 0);
  Put16(out, 0);
  size_t at = 0;
  while (at < name.size()) {
    const size_t dot = name.find('.', at);
    const std::string label = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    out.push_back(char(label.size()));
    out += label;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  out.push_back('\0');
  Put16(out, ns_t_txt);
  Put16(out, ns_c_in);
  for (const auto& r : records) {
    Put16(out, 0xc00c);  // the name at offset 12, the question's
    Put16(out, r.type);
    Put16(out, ns_c_in);
    Put16(out, 0);
    Put16(out, 300);  // TTL
    std::string rdata = r.rdata;
    if (r.type == ns_t_txt) {
      rdata.clear();
      for (const auto& s : r.strings) {
        rdata.push_back(char(s.size()));
        rdata += s;
      }
    }
    Put16(out, uint16_t(rdata.size()));
    out += rdata;
  }
  return out;
}

void WriteSeeds(const std::string& dir) {
  auto mh = platform::multiformats::Sum(platform::AsBytes(std::string_view("hello")), platform::multiformats::kSha2_256);
  const auto cid = *platform::cid::Cid::NewV1(0x70, *mh);
  const auto id = *p2p::core::peer::IDFromPrivateKey(*fuzz::FixedKey(20));
  const std::string p2p = "/p2p/" + id.String();
  const std::string tcp = multiaddr::StringCast("/ip4/192.0.2.7/tcp/4001").String();
  const std::string quic = multiaddr::StringCast("/ip6/2001:db8::1/udp/4001/quic").String();
  auto write = [&](const std::string& file, uint16_t id, const std::string& name, const std::vector<Record>& recs) {
    std::ofstream(dir + "/" + file, std::ios::binary) << BuildMessage(id, name, recs);
  };
  auto txt = [](std::vector<std::string> s) { return Record{ns_t_txt, std::move(s), {}}; };
  write("dnsaddr_records", 0, "_dnsaddr.bootstrap.example.com",
        {txt({"dnsaddr=" + tcp + p2p}), txt({"dnsaddr=" + quic + p2p}), txt({"unrelated text"})});
  // A text may come in several strings: they join into one.
  const std::string longText = "dnsaddr=" + tcp + p2p;
  write("dnsaddr_split_strings", 0, "_dnsaddr.bootstrap.example.com",
        {txt({longText.substr(0, 10), longText.substr(10, 20), longText.substr(30)})});
  write("dnslink", 1, "_dnslink.example.com", {txt({"dnslink=/ipfs/" + cid.String()})});
  write("dnslink_among_others", 2, "example.com",
        {Record{ns_t_a, {}, std::string("\xc0\x00\x02\x01", 4)}, txt({"v=spf1 -all"}),
         txt({"dnslink=/ipfs/" + cid.String() + "/a/b"})});
  write("dnslink_loop", 1, "example.com", {txt({"dnslink=/ipns/example.com"})});
  // A string whose length runs past its record: that record is skipped, the next one read.
  Record overrun = txt({"dnslink=/ipfs/" + cid.String()});
  std::string msg = BuildMessage(3, "example.com", {overrun, txt({"dnslink=/ipfs/" + cid.String()})});
  const size_t firstText = msg.find("dnslink=");
  msg[firstText - 1] = char(0xff);
  std::ofstream(dir + "/overrunning_string", std::ios::binary) << msg;
  write("empty_answer", 2, "example.com", {});
  std::fprintf(stderr, "seeds written to %s\n", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::InitSubsystemTarget(argc, argv, WriteSeeds, [] {});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;  // larger than any DNS message
  auto m = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  Walk(*m);
  const int mode = size >= 2 ? data[1] & 3 : 3;
  if (mode == 0 || mode == 2) ResolveAddr(m);
  if (mode == 1 || mode == 2) ResolveName(m);
  return 0;
}
