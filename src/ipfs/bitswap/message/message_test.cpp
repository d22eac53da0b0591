#include "ipfs/bitswap/message/message.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <span>
#include <thread>

#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/executor.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/net/message.h"
#include "platform/proto/wire.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/testing/hex.h"

namespace ipfs::bitswap::message {
namespace {

namespace cc = platform::concurrency;
using platform::testing::Unhex;

// Restores the process-wide wallet after a test that sets it.
struct WalletGuard {
  std::string saved = ipfs::cmd::wallet::Wallet();
  ~WalletGuard() { ipfs::cmd::wallet::SetWallet(saved); }
};

Block Raw(std::string_view s) { return Block(platform::ToBytes(s)); }

Cid V1Raw(std::string_view s) {
  auto c = platform::cid::V1Prefix(platform::multiformats::kCodecRaw, platform::multiformats::kSha2_256)
               .Sum(platform::AsBytes(s));
  return *c;
}

struct Recorder final : Writer {
  std::vector<Bytes> writes;
  Result<void> Write(ByteView frame) override {
    writes.emplace_back(frame.begin(), frame.end());
    return {};
  }
};

TEST(BitswapMessage, WalletFieldsTakenAtBuildAndRestampedBeforeWrite) {
  WalletGuard guard;
  ipfs::cmd::wallet::SetWallet("");
  auto m = New(false);
  EXPECT_EQ(m->Wallet(), "");
  EXPECT_EQ(m->Walletsign(), "sign");
  // Field 4 absent, field 5 "sign".
  EXPECT_EQ(m->ToProtoV1().Marshal(), Unhex("0a00 2a04 7369676e"));

  ipfs::cmd::wallet::SetWallet("zulnA");
  auto a = New(true);
  ipfs::cmd::wallet::SetWallet("zulnB");
  a->SetWallet(ipfs::cmd::wallet::Wallet());
  auto rec = a->ToProtoV0();
  EXPECT_EQ(rec.Walletlist, "zulnB");
  EXPECT_EQ(rec.Walletsign, "zulnAsign");
  EXPECT_TRUE(rec.Wantlist.Full);
}

TEST(BitswapMessage, WalletReadsAreWholeValues) {
  WalletGuard guard;
  const std::string a(200, 'a'), b(3, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) ipfs::cmd::wallet::SetWallet(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    std::string w = ipfs::cmd::wallet::Wallet();
    ASSERT_TRUE(w == a || w == b || w == guard.saved) << w;
  }
  stop = true;
  writer.join();
}

TEST(BitswapMessage, EntriesAndBlocksOncePerCid) {
  auto m = NewMsgWithWallet(false, "");
  const Cid c = Raw("x").Cid();
  m->Cancel(c);
  m->AddEntry(c, 7);
  ASSERT_EQ(m->Wantlist().size(), 1u);
  EXPECT_EQ(m->Wantlist()[0].Priority, 7);
  EXPECT_FALSE(m->Wantlist()[0].Cancel);
  m->Cancel(c);
  ASSERT_EQ(m->Wantlist().size(), 1u);
  EXPECT_EQ(m->Wantlist()[0].Priority, 0);
  EXPECT_TRUE(m->Wantlist()[0].Cancel);

  m->AddBlock(Raw("blk"));
  m->AddBlock(Raw("blk"));
  EXPECT_EQ(m->Blocks().size(), 1u);

  auto full = NewMsgWithWallet(true, "w");
  EXPECT_TRUE(full->Empty());
  EXPECT_TRUE(full->Full());
}

TEST(BitswapMessage, DecodesModelFromRecord) {
  const Block blk = Raw("payload");
  const Cid c1 = Raw("one").Cid();
  struct Case {
    const char* name;
    pb::Message rec;
    size_t entries, blocks;
    const char* error;  // a prefix of the error text, or null
  };
  std::vector<Case> cases;
  {
    pb::Message r;
    r.Wantlist.Entries.push_back({c1.ToBytes(), 3, false});
    r.Wantlist.Entries.push_back({c1.ToBytes(), 9, true});
    cases.push_back({"repeated CID: the later entry wins", r, 1, 0, nullptr});
  }
  {
    pb::Message r;
    r.Blocks.push_back(Bytes(blk.RawData().begin(), blk.RawData().end()));
    r.Payload.push_back({platform::cid::V0Prefix().ToBytes(), r.Blocks[0]});
    cases.push_back({"same data raw and with a v0 prefix: one block", r, 0, 1, nullptr});
  }
  {
    pb::Message r;
    r.Blocks.push_back(Bytes(blk.RawData().begin(), blk.RawData().end()));
    r.Payload.push_back({V1Raw("payload").GetPrefix().ToBytes(), r.Blocks[0]});
    cases.push_back({"same data with a v1 prefix: two blocks", r, 0, 2, nullptr});
  }
  {
    pb::Message r;
    r.Wantlist.Entries.push_back({Bytes{}, 1, false});
    cases.push_back({"empty CID bytes", r, 0, 0, "incorrectly formatted cid in wantlist: "});
  }
  {
    pb::Message r;
    r.Payload.push_back({Unhex("02 55 12 20"), platform::ToBytes("d")});
    cases.push_back({"cid version 2", r, 0, 0, "invalid cid version"});
  }
  {
    pb::Message r;
    r.Payload.push_back({Unhex("00 70 13 40"), platform::ToBytes("d")});
    cases.push_back({"v0 with another hash", r, 0, 0, "invalid v0 prefix"});
  }
  {
    pb::Message r;
    r.Payload.push_back({Unhex("01"), platform::ToBytes("d")});
    cases.push_back({"prefix that does not parse", r, 0, 0, "varint"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newMessageFromProto(c.rec);
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Text().rfind(c.error, 0), 0u) << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ((*m)->Wantlist().size(), c.entries);
    EXPECT_EQ((*m)->Blocks().size(), c.blocks);
  }
  // The later of two entries for one CID.
  auto m = newMessageFromProto(cases[0].rec);
  EXPECT_EQ((*m)->Wantlist()[0].Priority, 9);
  EXPECT_TRUE((*m)->Wantlist()[0].Cancel);
}

// A received want list of many CIDs is kept as its entries alone, each CID once (the last of
// repeated ones), and a change after decoding still finds every entry. Filed in a map by CID
// the list kept each CID twice and cost about 240 bytes an entry (90-120 now, other threads'
// allocations beside).
TEST(BitswapMessage, AReceivedWantListKeepsEachCidOnceAndNothingBeside) {
  constexpr int kWants = 25000;
  auto sent = NewMsgWithWallet(true, "");
  for (int i = 0; i < kWants; ++i) sent->AddEntry(V1Raw("want " + std::to_string(i)), i);
  pb::Message rec = sent->ToProtoV1();
  // Repeats of every tenth CID, later in the record, with other priorities and cancels.
  for (int i = 0; i < kWants; i += 10) {
    rec.Wantlist.Entries.push_back({V1Raw("want " + std::to_string(i)).ToBytes(), -i, i % 20 == 0});
  }
  const Bytes wire = rec.Marshal();
  const size_t before = mallinfo2().uordblks;
  auto got = FromNet(wire);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const size_t used = mallinfo2().uordblks - before;
  EXPECT_LT(used, size_t{kWants} * 160) << used / kWants << " bytes per entry";
  const auto entries = (*got)->Wantlist();
  ASSERT_EQ(entries.size(), size_t{kWants});
  std::map<Cid, Entry> byCid;
  for (const auto& e : entries) EXPECT_TRUE(byCid.emplace(e.Cid, e).second) << "twice: " << e.Cid.String();
  for (int i = 0; i < kWants; ++i) {
    const Entry& e = byCid.at(V1Raw("want " + std::to_string(i)));
    EXPECT_EQ(e.Priority, i % 10 == 0 ? -i : i) << i;
    EXPECT_EQ(e.Cancel, i % 20 == 0) << i;
  }
  (*got)->AddEntry(V1Raw("want 5"), 77);
  (*got)->Cancel(V1Raw("want 6"));
  (*got)->AddEntry(V1Raw("new"), 1);
  ASSERT_EQ((*got)->Wantlist().size(), size_t{kWants} + 1);
  for (const auto& e : (*got)->Wantlist()) {
    if (e.Cid == V1Raw("want 5")) {
      EXPECT_EQ(e.Priority, 77);
    }
    if (e.Cid == V1Raw("want 6")) {
      EXPECT_TRUE(e.Cancel);
    }
  }
}

TEST(BitswapMessage, RoundTripsBothProtocolVersions) {
  auto m = NewMsgWithWallet(false, "W");
  const Cid v1 = V1Raw("raw data");
  m->AddBlock(Block::WithCid(platform::ToBytes("raw data"), v1));
  // Beyond 32 bits: only the low 32 travel.
  m->AddEntry(Raw("w").Cid(), (int64_t{1} << 32) + 5);

  auto viaV1 = FromNet(m->ToProtoV1().Marshal());
  ASSERT_TRUE(viaV1.has_value());
  ASSERT_EQ((*viaV1)->Blocks().size(), 1u);
  EXPECT_EQ((*viaV1)->Blocks()[0].Cid(), v1);
  EXPECT_EQ((*viaV1)->Wantlist()[0].Priority, 5);
  EXPECT_EQ((*viaV1)->Wallet(), "W");
  EXPECT_EQ((*viaV1)->Walletsign(), "Wsign");

  // Version 0 sends raw bytes: the receiver files them under their version-0 CID.
  auto viaV0 = FromNet(m->ToProtoV0().Marshal());
  ASSERT_TRUE(viaV0.has_value());
  ASSERT_EQ((*viaV0)->Blocks().size(), 1u);
  EXPECT_EQ((*viaV0)->Blocks()[0].Cid(), Raw("raw data").Cid());

  auto empty = FromNet({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->Empty());
  EXPECT_FALSE((*empty)->Full());
  EXPECT_EQ((*empty)->Wallet(), "");
}

// Records built from a message share its blocks' bytes: they must stay valid after the
// message and its blocks are gone, and decoding from a record the caller keeps must leave it
// whole.
TEST(BitswapMessage, RecordsKeepSharedBlockBytesAlive) {
  const std::string text(1000, 'q');
  const Cid v1 = V1Raw(text);
  pb::Message v1rec, v0rec;
  {
    auto m = NewMsgWithWallet(false, "W");
    m->AddBlock(Block::WithCid(platform::ToBytes(text), v1));
    v1rec = m->ToProtoV1();
    v0rec = m->ToProtoV0();
  }
  ASSERT_EQ(v1rec.Payload.size(), 1u);
  EXPECT_EQ(platform::ToString(v1rec.Payload[0].Data.View()), text);
  ASSERT_EQ(v0rec.Blocks.size(), 1u);
  EXPECT_EQ(platform::ToString(v0rec.Blocks[0].View()), text);

  // A shared record and a decoded (owned) one are equal and encode alike.
  const Bytes wire = v1rec.Marshal();
  pb::Message decoded;
  ASSERT_TRUE(decoded.Unmarshal(wire).has_value());
  EXPECT_EQ(decoded, v1rec);
  EXPECT_EQ(decoded.Marshal(), wire);

  for (const pb::Message* rec : {&v1rec, &decoded}) {
    auto back = newMessageFromProto(*rec);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ((*back)->Blocks().size(), 1u);
    EXPECT_EQ((*back)->Blocks()[0].Cid(), v1);
    EXPECT_EQ(platform::ToString((*back)->Blocks()[0].RawData()), text);
    EXPECT_EQ(platform::ToString(rec->Payload[0].Data.View()), text);
  }
  // Taking the record over moves its bytes into the block.
  auto taken = newMessageFromProto(std::move(decoded));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(platform::ToString((*taken)->Blocks()[0].RawData()), text);
}

// A record read into a buffer of its own: blocks of at least a quarter of the buffer's
// allocation stay in it, smaller ones are copied out, and either way the message is the one
// a copying decode gives, and its blocks outlive the message and the caller's buffer.
TEST(BitswapMessage, LargeBlocksKeepTheirReceivedBufferSmallOnesAreCopied) {
  struct Case {
    const char* name;
    std::vector<size_t> blockSizes;
    bool v0;
    size_t capacity;  // 0: exactly the record's size
    bool kept;        // whether every block stays in the buffer (else none does)
  };
  const Case cases[] = {
      {"one prefixed block", {4000}, false, 0, true},
      {"one raw block", {4000}, true, 0, true},
      {"two halves", {2000, 2000}, false, 0, true},
      {"many small blocks", {500, 500, 500, 500, 500, 500, 500, 500}, false, 0, false},
      {"many small raw blocks", {500, 500, 500, 500, 500, 500, 500, 500}, true, 0, false},
      {"allocation four times the block", {4000}, false, 16000, true},
      {"allocation past four times the block", {4000}, false, 16001, false},
      {"wants only", {}, false, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Block> blocks;
    auto m = NewMsgWithWallet(false, "W");
    for (size_t i = 0; i < tc.blockSizes.size(); ++i) {
      const std::string text(tc.blockSizes[i], static_cast<char>('a' + i));
      blocks.push_back(tc.v0 ? Raw(text) : Block::WithCid(platform::ToBytes(text), V1Raw(text)));
      m->AddBlock(blocks.back());
    }
    m->AddEntry(Raw("wanted").Cid(), 7);
    const Bytes wire = (tc.v0 ? m->ToProtoV0() : m->ToProtoV1()).Marshal();
    Bytes buf;
    buf.reserve(tc.capacity ? tc.capacity : wire.size());
    buf.assign(wire.begin(), wire.end());
    ASSERT_EQ(buf.capacity(), tc.capacity ? tc.capacity : wire.size());
    const uint8_t* lo = buf.data();
    const uint8_t* hi = buf.data() + buf.capacity();

    auto byCopy = FromNet(wire);
    ASSERT_TRUE(byCopy.has_value());
    std::vector<Block> got;
    {
      auto kept = FromNetBuffer(std::move(buf));
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ((*kept)->Wallet(), "W");
      EXPECT_EQ((*kept)->Wantlist().size(), 1u);
      got = (*kept)->Blocks();
    }
    ASSERT_EQ(got.size(), blocks.size());
    for (const Block& b : got) {
      const uint8_t* p = b.RawData().data();
      EXPECT_EQ(p >= lo && p < hi, tc.kept) << b.String();
      // The message and the caller's buffer are gone: the block's bytes are still its own.
      auto want = std::find_if(blocks.begin(), blocks.end(), [&](const Block& x) { return x.Cid() == b.Cid(); });
      ASSERT_NE(want, blocks.end()) << b.String();
      EXPECT_EQ(b.SharedData(), want->SharedData());
    }
    EXPECT_EQ((*byCopy)->Blocks().size(), got.size());
  }
}

// The shared form decodes what the copying one does and fails where it fails.
TEST(BitswapMessage, SharedBufferDecodeFailsAsTheCopyingOne) {
  const Bytes good = [] {
    auto m = NewMsgWithWallet(false, "W");
    m->AddBlock(Raw(std::string(3000, 'k')));
    return m->ToProtoV1().Marshal();
  }();
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"truncated", Bytes(good.begin(), good.end() - 5)},
      {"garbage", Unhex("ffffffffffffffffffff01")},
      {"block length past the end", Unhex("1a05120380")},
      {"bad prefix", Unhex("1a06 0a02 0000 1200")},
  };
  for (const auto& [name, in] : inputs) {
    SCOPED_TRACE(name);
    auto byCopy = FromNet(in);
    auto kept = FromNetBuffer(platform::SharedBytes::Copy(in));
    ASSERT_FALSE(byCopy.has_value());
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().Text(), byCopy.error().Text());
  }
}

TEST(BitswapMessage, FramesAreOneWriteFromThePool) {
  auto m = NewMsgWithWallet(false, "W");
  m->AddBlock(Raw(std::string(300, 'z')));
  Recorder w;
  ASSERT_TRUE(m->ToNetV1(w).has_value());
  ASSERT_TRUE(m->ToNetV0(w).has_value());
  ASSERT_EQ(w.writes.size(), 2u);
  for (const auto& frame : w.writes) {
    size_t pos = 0;
    auto n = platform::proto::ReadVarint(frame, pos);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(pos + *n, frame.size());
  }
  EXPECT_EQ(Bytes(w.writes[0].begin() + 2, w.writes[0].end()), m->ToProtoV1().Marshal());

  // The frame's buffer is a pooled one of n + 10 bytes, given back afterwards.
  pb::Message rec = m->ToProtoV1();
  const size_t before = cc::BufferPool::Shared().Idle();
  { Frame f(rec); }
  EXPECT_GE(cc::BufferPool::Shared().Idle(), before);
}

// A reader whose frames come from a list; counts the buffers given back.
struct ListReader final : MsgReader {
  std::vector<Result<Bytes>> frames;
  size_t next = 0;
  int released = 0;
  Result<Bytes> ReadMsg() override { return frames.at(next++); }
  void ReleaseMsg(Bytes&&) override { ++released; }
};

TEST(BitswapMessage, FromMsgReaderGivesBuffersBackOnEveryPath) {
  ListReader r;
  r.frames.push_back(Unhex("0a00 220141"));
  r.frames.push_back(Unhex("00"));
  r.frames.push_back(std::unexpected(platform::Error("EOF")));
  auto ok = FromMsgReader(r);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Wallet(), "A");
  auto bad = FromMsgReader(r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "proto: Message: illegal tag 0 (wire type 0)");
  auto eof = FromMsgReader(r);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().Text(), "EOF");
  EXPECT_EQ(r.released, 2);
}

// An in-memory stream for the frame reader: it counts the bytes handed out.
struct MemStream {
  Bytes data;
  size_t pos = 0;
  std::chrono::steady_clock::time_point deadline{};
  cc::Task<Result<size_t>> Read(std::span<uint8_t> out) {
    if (pos >= data.size()) co_return std::unexpected(platform::net::ErrEOF());
    size_t n = std::min(out.size(), data.size() - pos);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, out.begin());
    pos += n;
    co_return n;
  }
  Result<void> SetReadDeadline(std::chrono::steady_clock::time_point t) {
    deadline = t;
    return {};
  }
  std::chrono::steady_clock::time_point ReadDeadline() const { return deadline; }
};

TEST(BitswapMessage, FrameLimitIsFourMiB) {
  auto read = [](MemStream& s) {
    return cc::BlockOn(platform::net::ReadVarintMessage(s, kMaxMessageSize,
                                                        std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  };
  {
    MemStream s;
    platform::encoding::PutUvarint(s.data, kMaxMessageSize + 1);
    const size_t header = s.data.size();
    s.data.resize(header + 16);
    auto r = read(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "message too large");
    EXPECT_EQ(s.pos, header);  // the body was not read
  }
  {
    // Exactly 4 MiB: a record of one `blocks` element filling the frame.
    pb::Message rec;
    // 2 bytes of empty want list, then key, 4-byte length and the element.
    rec.Blocks.push_back(Bytes(kMaxMessageSize - 2 - 1 - 4, 7));
    ASSERT_EQ(rec.Size(), kMaxMessageSize);
    MemStream s;
    Frame f(rec);
    s.data.assign(f.View().begin(), f.View().end());
    auto r = read(s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto m = FromNet(*r);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->Blocks().size(), 1u);
  }
}

}  // namespace
}  // namespace ipfs::bitswap::message
