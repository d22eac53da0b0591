// Requests from a remote peer into the DHT's request handlers, past the message decoder: one
// real DHT in server mode on a real host (no listener), over an in-memory datastore, with the
// validators a node installs ("/pk" and "/ipns", whose keys come from the peer store). Its
// routing table holds a few peers with addresses, so FIND_NODE, GET_VALUE and GET_PROVIDERS
// answer with closer peers. The DHT and its stores live across inputs: what one input stores,
// the next may read, replace or overwrite.
//
// An input is what the peer writes on a stream: messages, each preceded by its length as an
// unsigned varint (at most 16 per input). Each is decoded as the stream handler decodes it and
// handed to HandleMessage as from one fixed peer, whose key the peer store knows. Nothing may
// crash, and:
//   - an answer always encodes, and decodes again to the same encoding;
//   - an answer has the request's type and key;
//   - a PUT_VALUE that is accepted is stored: a GET_VALUE of its key right after answers the
//     value just put;
//   - an ADD_PROVIDER naming the sender is kept: a GET_PROVIDERS of its key names the sender.
//
// With ZULN_WRITE_SEEDS=<folder> the target writes its seeds there, built with the DHT's own
// encoders (requests of every type, a public-key record and a signed IPNS record of the fixed
// peer) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/ipns/record.h"
#include "p2p/ipns/validator.h"
#include "p2p/kaddht/dht.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/datastore.h"
#include "platform/encoding/varint.h"
#include "platform/multiformats/multihash.h"
#include "platform/cid/cid.h"

#include "fixed_key.h"
#include "libfuzzer_flags.h"

namespace {

namespace cc = platform::concurrency;
namespace crypto = p2p::core::crypto;
namespace pb = p2p::kaddht::pb;
using p2p::core::peer::AddrInfo;
using p2p::core::peer::ID;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dht_handlers: %s\n", what);
    std::abort();
  }
}

using fuzz::FixedKey;

struct World {
  crypto::PrivKeyPtr peerKey = FixedKey(1);
  ID peer = *p2p::core::peer::IDFromPrivateKey(*peerKey);
  p2p::swarm::testing::Node node =
      p2p::swarm::testing::MakeNode(p2p::swarm::testing::Security::Plaintext, false, cc::Background(), FixedKey(0));
  std::shared_ptr<p2p::host::basic::BasicHost> host;
  std::shared_ptr<platform::datastore::MapDatastore> ds = std::make_shared<platform::datastore::MapDatastore>();
  std::shared_ptr<p2p::kaddht::IpfsDHT> dht;

  World() {
    host = *p2p::host::basic::BasicHost::NewHost(cc::Background(), node.sw, {});
    (void)node.ps->AddPubKey(peer, peerKey->GetPublic());
    auto validators = std::make_shared<p2p::record::NamespacedValidator>();
    validators->namespaces["pk"] = std::make_shared<p2p::record::PublicKeyValidator>();
    auto ps = node.ps;
    validators->namespaces["ipns"] = std::make_shared<p2p::ipns::Validator>([ps](const ID& id) { return ps->PubKey(id); });
    p2p::kaddht::Config cfg;
    cfg.Mode = p2p::kaddht::ModeOpt::ModeServer;
    cfg.Datastore = ds;
    cfg.Validator = validators;
    cfg.AutoRefresh = false;
    dht = *p2p::kaddht::IpfsDHT::New(host, cfg);
    // Peers the table knows, with addresses the peer store keeps, the sender among them.
    for (uint8_t i = 2; i < 10; ++i) {
      ID p = *p2p::core::peer::IDFromPrivateKey(*FixedKey(i));
      node.ps->AddAddrs(p, {multiaddr::StringCast("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001")},
                        p2p::core::peerstore::PermanentAddrTTL);
      dht->RoutingTable().TryAddPeer(p);
    }
    dht->RoutingTable().TryAddPeer(peer);
  }
  void Close() {
    dht->Close();
    (void)host->Close();
  }
};

World& W() {
  static World* w = new World();  // never destroyed: the pools' threads outlive the fuzzer's exit
  return *w;
}

void CheckAnswer(const pb::Message& req, const pb::Message& resp) {
  auto body = resp.Marshal();
  Check(body.has_value(), "an answer does not encode");
  pb::Message back;
  Check(pb::Decode(back, *body).has_value(), "an answer does not decode");
  auto again = back.Marshal();
  Check(again && *again == *body, "an answer decodes to another encoding");
  Check(resp.type == req.type && resp.key == req.key, "an answer of another type or key");
}

// One input's requests, handled in order on one task: a hand-off to the network pool per input
// rather than per request.
cc::Task<void> Serve(std::vector<pb::Message> reqs) {
  World& w = W();
  for (const pb::Message& req : reqs) {
    auto handle = w.dht->HandleMessage(w.peer, req);
    auto r = co_await std::move(handle);
    if (!r) continue;
    if (*r) CheckAnswer(req, **r);
    if (req.type == pb::MessageType::PUT_VALUE) {
      Check(r->has_value(), "an accepted PUT_VALUE without an answer");
      auto op = w.dht->HandleMessage(w.peer, pb::Message::New(pb::MessageType::GET_VALUE, req.key));
      auto get = co_await std::move(op);
      Check(get && *get && (*get)->record && (*get)->record->value == req.record->value,
            "an accepted value is not what the next GET_VALUE answers");
    }
    if (req.type == pb::MessageType::ADD_PROVIDER && !req.key.empty()) {
      bool names = false;
      for (const auto& pp : req.providerPeers) {
        auto info = pp.ToAddrInfo();
        if (info && info->ID == w.peer) names = true;
      }
      if (!names) continue;
      auto op = w.dht->HandleMessage(w.peer, pb::Message::New(pb::MessageType::GET_PROVIDERS, req.key));
      auto get = co_await std::move(op);
      Check(get && *get, "GET_PROVIDERS refused");
      bool found = false;
      for (const auto& pp : (*get)->providerPeers) {
        if (pp.id == w.peer.Marshal()) found = true;
      }
      Check(found, "a provider the sender announced is not answered");
    }
  }
}

// ---- seeds ----

platform::Bytes Frames(const std::vector<pb::Message>& msgs) {
  platform::Bytes out;
  for (const auto& m : msgs) {
    auto body = m.Marshal();
    Check(body.has_value(), "seed encode");
    platform::encoding::PutUvarint(out, body->size());
    out.insert(out.end(), body->begin(), body->end());
  }
  return out;
}

void WriteSeeds(const std::string& dir) {
  World& w = W();
  auto write = [&](const std::string& name, const std::vector<pb::Message>& msgs) {
    auto bytes = Frames(msgs);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  };
  const platform::Bytes peerKeyBytes = w.peer.Marshal();
  auto mh = platform::multiformats::Sum(platform::AsBytes(std::string_view("block")), platform::multiformats::kSha2_256);
  const platform::Bytes cidKey = *mh;

  write("ping", {pb::Message::New(pb::MessageType::PING, {})});
  write("find_node_self", {pb::Message::New(pb::MessageType::FIND_NODE, w.host->ID().Marshal())});
  write("find_node_peer", {pb::Message::New(pb::MessageType::FIND_NODE, peerKeyBytes)});

  // The sender's public key under "/pk/<id>".
  std::string pkKey = "/pk/" + w.peer.raw();
  pb::Message putPk = pb::Message::New(pb::MessageType::PUT_VALUE, platform::AsBytes(pkKey));
  putPk.record = pb::Record{};
  putPk.record->key = putPk.key;
  putPk.record->value = *crypto::MarshalPublicKey(*w.peerKey->GetPublic());
  write("put_pk_then_get", {putPk, pb::Message::New(pb::MessageType::GET_VALUE, putPk.key)});

  // Two IPNS records of the sender, the newer second.
  auto eol = platform::gotext::Time::Date(2099, 1, 1, 0, 0, 0, 0);
  std::vector<pb::Message> ipns;
  for (uint64_t seq : {1u, 2u}) {
    auto e = p2p::ipns::Create(*w.peerKey, platform::AsBytes(std::string_view("/ipfs/bafkqaaa")), seq, eol);
    Check(e.has_value(), "ipns record");
    std::string key = p2p::ipns::RecordKey(w.peer);
    pb::Message put = pb::Message::New(pb::MessageType::PUT_VALUE, platform::AsBytes(key));
    put.record = pb::Record{};
    put.record->key = put.key;
    put.record->value = e->Marshal();
    ipns.push_back(put);
  }
  ipns.push_back(pb::Message::New(pb::MessageType::GET_VALUE, ipns[0].key));
  write("put_ipns_twice", ipns);
  write("put_ipns_older_after_newer", {ipns[1], ipns[0]});

  pb::Message add = pb::Message::New(pb::MessageType::ADD_PROVIDER, cidKey);
  add.providerPeers.push_back(pb::Peer::FromAddrInfo(
      AddrInfo{w.peer, {multiaddr::StringCast("/ip4/10.1.2.3/tcp/4001")}}, pb::ConnectionType::CONNECTED));
  // A record naming another peer, which the handler drops.
  add.providerPeers.push_back(pb::Peer::FromAddrInfo(AddrInfo{w.host->ID(), {}}, pb::ConnectionType::NOT_CONNECTED));
  write("add_then_get_providers", {add, pb::Message::New(pb::MessageType::GET_PROVIDERS, cidKey)});
  write("get_providers_unknown", {pb::Message::New(pb::MessageType::GET_PROVIDERS, peerKeyBytes)});
  write("get_value_unknown", {pb::Message::New(pb::MessageType::GET_VALUE, platform::AsBytes(std::string_view("/v/none")))});

  pb::Message find = pb::Message::New(pb::MessageType::FIND_NODE, cidKey);
  find.clusterLevelRaw = 3;
  find.closerPeers.push_back(pb::Peer::FromAddrInfo(AddrInfo{w.peer, {}}, pb::ConnectionType::CAN_CONNECT));
  write("all_types", {pb::Message::New(pb::MessageType::PING, {}), find, putPk, add,
                      pb::Message::New(pb::MessageType::GET_PROVIDERS, cidKey), ipns[0],
                      pb::Message::New(pb::MessageType::GET_VALUE, ipns[0].key)});
  std::fprintf(stderr, "seeds written to %s\n", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::InitSubsystemTarget(argc, argv, WriteSeeds, [] { (void)W(); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteView in(data, size);
  std::vector<pb::Message> reqs;
  for (int n = 0; n < 16 && !in.empty(); ++n) {
    size_t used = 0;
    auto len = platform::encoding::Uvarint(in, &used);
    if (!len || *len > in.size() - used || *len > pb::MaxMessageSize) break;
    platform::ByteView body = in.subspan(used, size_t(*len));
    in = in.subspan(used + size_t(*len));
    pb::Message req;
    if (!pb::Decode(req, body)) break;  // the stream handler resets the stream here
    reqs.push_back(std::move(req));
  }
  if (!reqs.empty()) cc::BlockOn(Serve(std::move(reqs)));
  fuzz::CloseAtExit([] { W().Close(); });
  return 0;
}
