// A peer's block exchange messages into a real exchange, past the message decoder: one
// exchange (its decision engine, sessions, want manager and task workers) over an in-memory
// blockstore on the in-process network, with the sending peer connected. The blockstore holds
// a few blocks the peer may want; a session of the node wants a few others the peer may send.
// Everything lives across inputs, the engine's ledger of the peer included: wants build up,
// are cancelled or replaced by a full want list.
//
// An input is one record as the stream reader hands it over (the bytes after the length
// prefix). It is decoded as a received frame is and handed to the exchange's ReceiveMessage as
// from the fixed peer. Nothing may crash, and:
//   - a cancelled CID is not in the peer's want list afterwards; a wanted CID the node lacks is,
//     while the ledger has room;
//   - a block a session wanted is stored, and when the message names a wallet, that address is
//     recorded as the block's supplier;
//   - a block nobody wanted is not stored.
// When a session's block came, it is taken out of the store again and wanted by a new session,
// so that the next input finds the same wants.
//
// With ZULN_WRITE_SEEDS=<folder> the target writes its seeds there, built with the exchange's
// own message model and encoders (both wire forms), and exits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/bitswap/bitswap.h"
#include "ipfs/bitswap/decision/account_contribute.h"
#include "ipfs/bitswap/decision/ledger.h"
#include "ipfs/bitswap/message/message.h"
#include "ipfs/bitswap/testnet/virtual.h"
#include "ipfs/log/log.h"
#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/datastore.h"

#include "libfuzzer_flags.h"

namespace {

namespace bs = ipfs::bitswap;
namespace cc = platform::concurrency;
using platform::Bytes;
using platform::cid::Cid;
using platform::ipld::Block;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bitswap_exchange: %s\n", what);
    std::abort();
  }
}

Block MakeBlock(const std::string& text) { return Block(platform::ToBytes(text)); }

// The exchange logs every block it sends: nowhere, here.
class Drop final : public platform::log::Sink {
 public:
  platform::Result<void> Write(std::string_view) override { return {}; }
};

bool QuietLogs() {
  ipfs::log::SetStdoutForTesting(std::make_shared<Drop>());
  ipfs::log::InitCore();
  return true;
}

// The sending peer's side: what the node sends it is dropped.
class Sink final : public bs::network::Receiver {
 public:
  void PeerConnected(const bs::ID&) override {}
  void PeerDisconnected(const bs::ID&, bool) override {}
  void ReceiveError(const platform::Error&) override {}
  cc::Task<bool> ReceiveMessage(cc::Context, bs::ID, bs::message::MessagePtr) override { co_return false; }
};

struct World {
  bool quiet = QuietLogs();
  std::shared_ptr<bs::testnet::VirtualNetwork> net = bs::testnet::VirtualNetwork::New();
  bs::ID self = bs::ID::FromRaw("fuzz-node");
  bs::ID peer = bs::ID::FromRaw("fuzz-peer");
  std::shared_ptr<platform::blockstore::Blockstore> store =
      platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
  std::shared_ptr<bs::network::BitSwapNetwork> peerNet;
  Sink sink;
  std::shared_ptr<bs::Bitswap> exchange;
  std::vector<Block> held, wanted;
  cc::Context ctx = cc::Background();
  // The session of each wanted block: its stream of blocks.
  std::vector<cc::Chan<Block>> sessions;

  World() {
    for (int i = 0; i < 4; ++i) held.push_back(MakeBlock("held block " + std::to_string(i)));
    held.push_back(Block(Bytes(300000, 0x5a)));  // a task block of its own
    for (int i = 0; i < 4; ++i) wanted.push_back(MakeBlock("wanted block " + std::to_string(i)));
    for (const auto& b : held) Check(store->Put(b).has_value(), "store a held block");
    peerNet = net->Adapter(peer);
    peerNet->SetDelegate(&sink);
    exchange = bs::Bitswap::New(ctx, net->Adapter(self), store, {bs::ProvideEnabled(false)});
    net->ConnectPeers(self, peer);
    sessions.resize(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) Want(i);
  }

  void Close() { (void)exchange->Close(); }

  // A session for wanted[i]. Its want is filed on the session's own task, a little later: an
  // input that comes before finds the block not yet wanted.
  void Want(size_t i) {
    auto ch = cc::BlockOn(exchange->AsyncGetBlocks(ctx, {wanted[i].Cid()}));
    Check(ch.has_value(), "start a session");
    sessions[i] = *ch;
  }

  // Puts back the wants that inputs satisfied: a session whose stream closed delivered its
  // block (the store holds it) and ended.
  void Restore() {
    for (size_t i = 0; i < wanted.size(); ++i) {
      bool ended = false;
      for (;;) {
        auto r = sessions[i].TryRecv();
        if (!r) break;
        if (!r->ok) {
          ended = true;
          break;
        }
      }
      // The ended session's want goes on its own task too: a new session starts once it went,
      // so that a block is never wanted by a going session and then by none.
      if (!ended || exchange->SessionManager().IsWanted(wanted[i].Cid())) continue;
      (void)store->DeleteBlock(wanted[i].Cid());
      Want(i);
    }
  }
};

World& W() {
  static World* w = new World();  // never destroyed: the pools' threads outlive the fuzzer's exit
  return *w;
}

bool Has(const Cid& c) {
  auto r = W().store->Has(c);
  return r && *r;
}

void Receive(const bs::message::MessagePtr& m) {
  World& w = W();
  std::vector<bool> wantedBefore, heldBefore;
  const auto blocks = m->Blocks();
  for (const auto& b : blocks) {
    wantedBefore.push_back(w.exchange->SessionManager().IsWanted(b.Cid()));
    heldBefore.push_back(Has(b.Cid()));
  }
  cc::BlockOn(w.exchange->ReceiveMessage(w.ctx, w.peer, m));

  const auto ledger = w.exchange->WantlistForPeer(w.peer);
  auto inLedger = [&](const Cid& c) {
    for (const auto& c2 : ledger)
      if (c2 == c) return true;
    return false;
  };
  for (const auto& en : m->Wantlist()) {
    if (en.Cancel) {
      Check(!inLedger(en.Cid), "a cancelled want is still in the peer's want list");
    } else if (!Has(en.Cid) && ledger.size() + 1 < ipfs::bitswap::decision::kMaxWantsPerPeer) {
      Check(inLedger(en.Cid), "a want the node cannot serve is not in the peer's want list");
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Cid& c = blocks[i].Cid();
    if (wantedBefore[i]) {
      Check(Has(c), "a wanted block was not stored");
      if (!m->Wallet().empty()) {
        auto rec = bs::decision::AccountContribute().Load(c.String());
        Check(rec.has_value(), "a wanted block's supplier was not recorded");
      }
    } else if (!heldBefore[i]) {
      // Only a session's wants are stored, and nothing else wants blocks here.
      bool isWanted = false;
      for (const auto& b : w.wanted) isWanted = isWanted || b.Cid() == c;
      if (!isWanted) Check(!Has(c), "a block nobody wanted was stored");
    }
  }
  w.Restore();
}

// ---- seeds ----

void WriteSeeds(const std::string& dir) {
  World& w = W();
  auto write = [&](const std::string& name, const bs::message::MessagePtr& m, bool v1) {
    auto rec = v1 ? m->ToProtoV1() : m->ToProtoV0();
    auto bytes = rec.Marshal();
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  };
  using bs::message::NewMsgWithWallet;
  {
    auto m = NewMsgWithWallet(false, "0xwallet-of-the-peer");
    for (size_t i = 0; i < w.held.size(); ++i) m->AddEntry(w.held[i].Cid(), int64_t(10 - i));
    m->AddEntry(w.wanted[0].Cid(), 1);  // one the node lacks
    write("wants_held_and_missing", m, true);
  }
  {
    auto m = NewMsgWithWallet(false, "0xwallet-of-the-peer");
    m->Cancel(w.held[0].Cid());
    m->Cancel(w.wanted[0].Cid());
    m->AddEntry(w.held[1].Cid(), 3);
    write("cancels_and_a_want", m, true);
  }
  {
    auto m = NewMsgWithWallet(true, "");
    m->AddEntry(w.held[2].Cid(), 7);
    write("full_want_list_no_wallet", m, false);
  }
  {
    auto m = NewMsgWithWallet(false, "0xsupplier");
    m->AddBlock(w.wanted[1]);
    m->AddBlock(w.wanted[2]);
    write("wanted_blocks_v1", m, true);
    write("wanted_blocks_v0", m, false);
  }
  {
    auto m = NewMsgWithWallet(false, "0xsupplier");
    m->AddBlock(MakeBlock("a block nobody asked for"));
    m->AddBlock(w.held[3]);
    m->AddBlock(w.wanted[3]);
    m->AddEntry(w.held[4].Cid(), 1);
    write("unasked_held_and_wanted_blocks", m, true);
  }
  std::fprintf(stderr, "seeds written to %s\n", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::InitSubsystemTarget(argc, argv, WriteSeeds, [] { (void)W(); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > bs::message::kMaxMessageSize) return 0;
  auto m = bs::message::FromNetBuffer(Bytes(data, data + size));
  if (!m) return 0;
  Receive(*m);
  fuzz::CloseAtExit([] { W().Close(); });
  return 0;
}
