#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/encoding/hex.h"
#include "platform/ipld/cbor.h"
#include "platform/ipld/decoder.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/unixfs/data.h"

namespace platform::ipld {
namespace {

namespace mf = platform::multiformats;
using encoding::HexDecode;
using encoding::HexEncode;

constexpr std::string_view kEmptyDir = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

std::shared_ptr<ProtoNode> EmptyDir() { return ProtoNode::WithData(unixfs::FolderPBData()); }

TEST(DagPB, CanonicalEncodingAndPublicCids) {
  ProtoNode empty;
  EXPECT_TRUE(empty.RawData().empty());
  EXPECT_EQ(empty.Cid().String(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  auto dir = EmptyDir();
  EXPECT_EQ(HexEncode(dir->RawData()), "0a020801");
  EXPECT_EQ(dir->Cid().String(), kEmptyDir);

  // Links come first, ordered by name, each with Hash, Name (also when empty) and Tsize; the
  // byte field comes last.
  ProtoNode parent;
  parent.SetData(Bytes{0x08, 0x01});
  ASSERT_TRUE(parent.AddNodeLink("b", *dir).has_value());
  ASSERT_TRUE(parent.AddNodeLink("", *dir).has_value());
  std::string cidHex = HexEncode(dir->Cid().ToBytes());
  EXPECT_EQ(HexEncode(parent.RawData()),
            "12280a22" + cidHex + "1200" + "1804" + "12290a22" + cidHex + "120162" + "1804" +
                "0a020801");
  EXPECT_EQ(parent.Links()[1], (Link{"b", 4, dir->Cid()}));
  EXPECT_EQ(parent.Size().value(), parent.RawData().size() + 8);

  // An empty byte field is not written: such a node is the empty node.
  ProtoNode blank;
  blank.SetData({});
  EXPECT_TRUE(blank.RawData().empty());
  EXPECT_EQ(blank.Cid(), empty.Cid());

  // Decoding and encoding again gives the same bytes and the same CID.
  auto back = ProtoNode::Decode(parent.RawData()).value();
  EXPECT_EQ(back->RawData(), parent.RawData());
  EXPECT_EQ(back->Cid(), parent.Cid());
  EXPECT_EQ(back->Links(), parent.Links());
  back->SetLinks(back->Links());  // forces a fresh encoding
  EXPECT_EQ(back->RawData(), parent.RawData());
}

TEST(DagPB, DecodedBytesStayUntilTheNodeChanges) {
  // Data before links and a link without Name or Tsize: valid, but not the canonical order.
  auto dir = EmptyDir();
  std::string cidHex = HexEncode(dir->Cid().ToBytes());
  Bytes odd = HexDecode("0a020801" "12240a22" + cidHex).value();
  auto n = ProtoNode::Decode(odd).value();
  EXPECT_EQ(n->RawData(), odd);
  EXPECT_EQ(n->Cid(), cid::V0Prefix().Sum(odd).value());
  EXPECT_EQ(n->Links()[0], (Link{"", 0, dir->Cid()}));
  n->SetData(Bytes{0x08, 0x01});
  EXPECT_EQ(HexEncode(n->RawData()), "12280a22" + cidHex + "12001800" "0a020801");
  EXPECT_NE(n->Cid(), cid::V0Prefix().Sum(odd).value());

  // A present empty byte field stays in the decoded bytes, and goes at the next encoding.
  auto e = ProtoNode::Decode(HexDecode("0a00").value()).value();
  EXPECT_TRUE(e->HasData());
  EXPECT_EQ(HexEncode(e->RawData()), "0a00");
  e->SetLinks({});
  EXPECT_EQ(HexEncode(e->RawData()), "");

  // Links out of name order stay as decoded, and are put in order once the node changes.
  Bytes unordered = HexDecode("12290a22" + cidHex + "120162" "1800" "12290a22" + cidHex +
                              "120161" "1800")
                        .value();
  auto u = ProtoNode::Decode(unordered).value();
  EXPECT_EQ(u->RawData(), unordered);
  EXPECT_EQ(u->Links()[0].Name, "b");
  u->SetData(Bytes{0x08, 0x01});
  EXPECT_EQ(u->Links()[0].Name, "a");
  EXPECT_EQ(HexEncode(u->RawData()), "12290a22" + cidHex + "120161" "1800" "12290a22" + cidHex +
                                         "120162" "1800" "0a020801");
}

TEST(DagPB, LinksAreWrittenInByteOrderOfTheirNames) {
  auto dir = EmptyDir();
  // Sizes tell links of equal name apart: they keep the order they were added in.
  struct Case {
    std::vector<std::string> added;
    std::vector<std::pair<std::string, uint64_t>> written;
  };
  const Case cases[] = {
      {{"b", "a", "c"}, {{"a", 1}, {"b", 0}, {"c", 2}}},
      {{"a", "B", "", "a"}, {{"", 2}, {"B", 1}, {"a", 0}, {"a", 3}}},
      {{"ab", "a", "a\x01", "\xc3\xa9", "z"},
       {{"a", 1}, {"a\x01", 2}, {"ab", 0}, {"z", 4}, {"\xc3\xa9", 3}}},
      {{"x", "x", "x"}, {{"x", 0}, {"x", 1}, {"x", 2}}},
  };
  for (const Case& c : cases) {
    ProtoNode n;
    for (size_t i = 0; i < c.added.size(); ++i) n.AddRawLink(Link{c.added[i], i, dir->Cid()});
    std::vector<Link> want;
    for (const auto& [name, size] : c.written) want.push_back(Link{name, size, dir->Cid()});
    EXPECT_EQ(EncodeDagPB(want, std::nullopt), n.RawData());
    EXPECT_EQ(n.Links(), want);
    // The order is a property of the encoding: decoding gives the same list.
    EXPECT_EQ(ProtoNode::Decode(n.RawData()).value()->Links(), want);
  }
  // A link without a CID is written without its Hash field.
  EXPECT_EQ(HexEncode(EncodeDagPB({Link{"a", 0, cid::Cid()}}, std::nullopt)), "1205120161" "1800");
}

TEST(DagPB, LinkEditingAndCopies) {
  auto dir = EmptyDir();
  auto raw = std::make_shared<RawNode>(ToBytes("hello"));
  ProtoNode n;
  ASSERT_TRUE(n.AddNodeLink("a", *dir).has_value());
  ASSERT_TRUE(n.AddNodeLink("b", *raw).has_value());
  ASSERT_TRUE(n.AddNodeLink("a", *raw).has_value());
  EXPECT_EQ(n.GetNodeLink("a").value().Cid, dir->Cid());
  EXPECT_TRUE(n.GetNodeLink("zz").error().Is(ErrLinkNotFound()));
  EXPECT_EQ(n.ResolveLink({"b", "x"}).value().rest, std::vector<std::string>{"x"});

  cid::Cid before = n.Cid();
  auto copy = n.CopyProto();
  ASSERT_TRUE(copy->RemoveNodeLink("a").has_value());  // removes both links named "a"
  EXPECT_EQ(copy->Links().size(), 1u);
  EXPECT_EQ(n.Links().size(), 3u);
  EXPECT_EQ(n.Cid(), before);
  EXPECT_NE(copy->Cid(), before);
  EXPECT_EQ(copy->RemoveNodeLink("a").error().Text(), "no link by that name");

  auto updated = n.UpdateNodeLink("b", *dir).value();
  EXPECT_EQ(updated->GetNodeLink("b").value().Cid, dir->Cid());
  EXPECT_EQ(n.GetNodeLink("b").value().Cid, raw->Cid());
  EXPECT_EQ(n.Tree("", -1), (std::vector<std::string>{"a", "a", "b"}));

  auto st = n.Stat().value();
  EXPECT_EQ(st.NumLinks, 3);
  EXPECT_EQ(st.DataSize, 0);
  EXPECT_EQ(st.BlockSize, static_cast<int64_t>(n.RawData().size()));
  EXPECT_EQ(st.LinksSize, st.BlockSize);
  EXPECT_EQ(st.CumulativeSize, st.BlockSize + 4 + 5 + 5);
  EXPECT_EQ(st.Hash, n.Cid().String());
}

TEST(DagPB, CidSettings) {
  auto dir = EmptyDir();
  ASSERT_TRUE(dir->SetCidBuilder(cid::V1Prefix(mf::kCodecRaw, mf::kSha2_256)).has_value());
  EXPECT_EQ(dir->Cid().String(), "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354");
  ASSERT_TRUE(dir->SetCidBuilder(cid::V1Prefix(mf::kCodecDagProtobuf, mf::kSha2_512)).has_value());
  EXPECT_EQ(dir->Cid().GetPrefix().MhType, mf::kSha2_512);
  EXPECT_FALSE(dir->SetCidBuilder(cid::V1Prefix(mf::kCodecDagProtobuf, mf::kMurmur3_128)));
  EXPECT_EQ(dir->Cid().GetPrefix().MhType, mf::kSha2_512);  // unchanged

  // A block's prefix becomes the node's settings, so edits keep the CID kind.
  auto b = Block::WithCid(dir->RawData(), dir->Cid());
  auto n = ProtoNode::FromBlock(b).value();
  EXPECT_EQ(n->Cid(), dir->Cid());
  n->SetData(Bytes{0x08, 0x02});
  EXPECT_EQ(n->Cid().GetPrefix().MhType, mf::kSha2_512);
  EXPECT_TRUE(ProtoNode::FromBlock(RawNode(ToBytes("x")).AsBlock()).error().Is(ErrNotProtobuf()));
}

TEST(DagPB, RefusesMalformedBlocks) {
  std::string cidHex = HexEncode(EmptyDir()->Cid().ToBytes());
  struct Case {
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {"0a05aa", "unmarshal failed. unexpected EOF"},
      {"0a", "unmarshal failed. unexpected EOF"},
      {"08", "unmarshal failed. unexpected EOF"},
      {"0801", "unmarshal failed. wrong wire type 0 for field 1"},
      {"120100", "unmarshal failed. illegal tag 0"},
      {"12020a00", "link hash #0 is not a valid cid. cid too short"},
      {"1204" "0a020201", "link hash #0 is not a valid cid. invalid cid version number: 2"},
      {"12240a22" + cidHex + "1203aabbcc" "0aff", "unmarshal failed. unexpected EOF"},
      {"12ffffffffffffffffff01", "unmarshal failed. unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = HexDecode(c.hex).value();
    auto r = ProtoNode::Decode(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    // Decoding a stored block (its bytes shared, not copied) refuses it the same way.
    auto b = ProtoNode::FromBlock(Block(in));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), c.error);
  }
  // Unknown fields are skipped.
  EXPECT_TRUE(ProtoNode::Decode(HexDecode("18050a020801").value()).has_value());
}

// True when `inner` lies inside `outer`'s memory.
bool Within(ByteView inner, ByteView outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

TEST(DagPB, NodesOfABlockShareItsBytesAndOutliveIt) {
  auto dir = EmptyDir();
  Bytes payload(70000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  auto made = ProtoNode::WithData(payload);
  ASSERT_TRUE(made->AddNodeLink("x", *dir).has_value());
  const Bytes encoded = made->RawData();

  std::shared_ptr<ProtoNode> n;
  const uint8_t* blockBytes = nullptr;
  {
    Block b = made->AsBlock();
    EXPECT_EQ(b.Cid(), made->Cid());
    ASSERT_EQ(ToString(b.RawData()), ToString(encoded));
    n = ProtoNode::FromBlock(b).value();
    EXPECT_TRUE(Within(n->Data(), b.RawData()));
    EXPECT_EQ(n->AsBlock().RawData().data(), b.RawData().data());
    blockBytes = b.RawData().data();
    made.reset();
  }
  // The block and the node it was encoded from are gone; the decoded node still holds the
  // bytes, and answers exactly as the block did.
  EXPECT_EQ(n->AsBlock().RawData().data(), blockBytes);
  EXPECT_EQ(n->Data().size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), n->Data().begin()));
  EXPECT_EQ(n->RawData(), encoded);
  EXPECT_EQ(n->Cid(), cid::V0Prefix().Sum(encoded).value());
  EXPECT_EQ(n->Links(), (std::vector<Link>{Link{"x", dir->RawData().size(), dir->Cid()}}));

  // A copy that changes its byte field leaves the original and the shared bytes alone.
  auto copy = n->CopyProto();
  copy->SetData(ToBytes("other"));
  EXPECT_EQ(ToString(copy->Data()), "other");
  EXPECT_EQ(n->RawData(), encoded);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), n->Data().begin()));
  EXPECT_NE(copy->Cid(), n->Cid());

  // Decoding bytes the caller keeps copies them once: the node does not point into them.
  Bytes scratch = encoded;
  auto owned = ProtoNode::Decode(scratch).value();
  EXPECT_FALSE(Within(owned->Data(), scratch));
  std::fill(scratch.begin(), scratch.end(), 0);
  EXPECT_EQ(owned->RawData(), encoded);

  // A raw node's block is the same buffer; a position it came with is not handed on.
  Block rb = Block::WithCid(payload, RawNode(payload).Cid()).WithPos(PosInfo{3, "/f", false});
  auto raw = RawNode::FromBlock(rb);
  EXPECT_EQ(raw->AsBlock().RawData().data(), rb.RawData().data());
  EXPECT_EQ(raw->AsBlock().Pos(), nullptr);
  EXPECT_EQ(raw->AsBlock().Cid(), rb.Cid());
}

TEST(Blocks, SharedBuffersSliceWithinTheirBytes) {
  SharedBytes whole(ToBytes("abcdefgh"));
  struct Case {
    size_t off, n;
    std::string want;
  };
  const Case cases[] = {{0, 8, "abcdefgh"}, {2, 3, "cde"}, {6, 10, "gh"},
                        {8, 1, ""},         {12, 2, ""},   {0, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.n));
    EXPECT_EQ(ToString(whole.Slice(c.off, c.n)), c.want);
  }
  SharedBytes tail = SharedBytes(ToBytes("0123456789")).Slice(7, 3);  // the original is gone
  EXPECT_EQ(ToString(tail), "789");
  EXPECT_EQ(ToString(tail.SliceOf(tail.View().subspan(1, 1))), "8");
  EXPECT_TRUE(SharedBytes().empty());
  EXPECT_EQ(SharedBytes::Copy(AsBytes("xy")), SharedBytes(ToBytes("xy")));

  // A buffer filled in place keeps only what was written.
  SharedBytes::Builder b(6);
  std::memcpy(b.Writable(), "abcd", 4);
  SharedBytes filled = std::move(b).Finish(4);
  EXPECT_EQ(ToString(filled), "abcd");
}

TEST(RawNodes, CidsAndSettings) {
  RawNode r(ToBytes("hello"));
  EXPECT_EQ(r.Cid().String(), "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq");
  EXPECT_EQ(r.Size().value(), 5u);
  EXPECT_TRUE(r.Links().empty());
  EXPECT_FALSE(r.ResolveLink({"a"}).has_value());
  auto v0 = RawNode::WithPrefix(ToBytes("hello"), cid::V0Prefix()).value();
  EXPECT_EQ(v0->Cid(), r.Cid());  // raw CIDs are always version 1
  auto b2 = RawNode::WithPrefix(ToBytes("hello"), cid::V1Prefix(0, mf::kBlake2b256)).value();
  EXPECT_EQ(b2->Cid().Codec(), mf::kCodecRaw);
  EXPECT_EQ(b2->Cid().GetPrefix().MhType, mf::kBlake2b256);
  EXPECT_EQ(r.Stat().value().CumulativeSize, 5);
}

// Builds CBOR by hand: head bytes for a major type and argument.
Bytes Head(int major, uint64_t arg) {
  Bytes out;
  if (arg < 24) {
    out.push_back(static_cast<uint8_t>(major << 5 | arg));
  } else if (arg < 256) {
    out = {static_cast<uint8_t>(major << 5 | 24), static_cast<uint8_t>(arg)};
  } else {
    out.push_back(static_cast<uint8_t>(major << 5 | 27));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  }
  return out;
}
Bytes Text(std::string_view s) {
  Bytes out = Head(3, s.size());
  Append(out, AsBytes(s));
  return out;
}
Bytes LinkTo(const cid::Cid& c) {
  Bytes out = {0xd8, 42};
  Append(out, Head(2, c.ToBytes().size() + 1));
  out.push_back(0);
  Append(out, c.ToBytes());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

TEST(DagCBOR, LinksPathsAndResolution) {
  auto dir = EmptyDir()->Cid();
  auto raw = RawNode(ToBytes("x")).Cid();
  // {"a": 1, "l": link(dir), "arr": [link(raw), "x", 1.5], "m": {"n": null}}
  Bytes doc = Cat({Head(5, 4), Text("a"), Head(0, 1), Text("l"), LinkTo(dir), Text("arr"),
                   Head(4, 3), LinkTo(raw), Text("x"), Bytes{0xf9, 0x3e, 0x00}, Text("m"),
                   Head(5, 1), Text("n"), Bytes{0xf6}});
  auto c = cid::V1Prefix(mf::kCodecDagCBOR, mf::kSha2_256).Sum(doc).value();
  auto node = NewBlockDecoder()->Decode(Block::WithCid(doc, c)).value();
  EXPECT_EQ(node->Cid(), c);
  EXPECT_EQ(node->RawData(), doc);
  auto links = node->Links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Cid, dir);
  EXPECT_EQ(links[1].Cid, raw);

  auto r = node->ResolveLink({"l", "deeper", "path"}).value();
  EXPECT_EQ(r.link.Cid, dir);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"deeper", "path"}));
  EXPECT_EQ(node->ResolveLink({"arr", "0"}).value().link.Cid, raw);
  EXPECT_EQ(node->ResolveLink({"a"}).error().Text(), "found non-link at given path");
  EXPECT_EQ(node->ResolveLink({"zz"}).error().Text(), "no such link");
  EXPECT_EQ(node->ResolveLink({"arr", "7"}).error().Text(), "array index out of range");

  EXPECT_EQ(node->Tree("", -1),
            (std::vector<std::string>{"a", "l", "arr", "arr/0", "arr/1", "arr/2", "m", "m/n"}));
  EXPECT_EQ(node->Tree("", 1), (std::vector<std::string>{"a", "l", "arr", "m"}));
  EXPECT_EQ(node->Tree("arr", -1), (std::vector<std::string>{"0", "1", "2"}));
  auto& v = dynamic_cast<CborNode&>(*node).Value();
  EXPECT_EQ(v.items[2].items[2].number, 1.5);
}

TEST(DagCBOR, RefusesWhatIsNotStrictDagCBOR) {
  auto dir = EmptyDir()->Cid();
  Bytes deep;
  for (int i = 0; i <= kMaxCborDepth + 1; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  struct Case {
    std::string name;
    Bytes in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "cbor: unexpected end of input"},
      {"truncated text", {0x63, 'a'}, "cbor: unexpected end of input"},
      {"huge array count", Cat({Head(4, uint64_t{1} << 40), Bytes{0}}),
       "cbor: unexpected end of input"},
      {"huge map count", Cat({Head(5, 3), Text("a"), Bytes{0}}), "cbor: unexpected end of input"},
      {"indefinite", {0x9f, 0xff}, "cbor: indefinite-length items are not allowed in dag-cbor"},
      {"other tag", {0xc1, 0x00}, "cbor: tag 1 is not allowed in dag-cbor"},
      {"int key", Cat({Head(5, 1), Bytes{0x01, 0x02}}), "cbor: map keys must be strings"},
      {"repeated key", Cat({Head(5, 2), Text("a"), Bytes{1}, Text("a"), Bytes{2}}),
       "cbor: repeated map key \"a\""},
      // Keys need not be UTF-8: the error quotes their bytes as escapes.
      {"repeated key not UTF-8", {0xa2, 0x61, 0xdb, 0x60, 0x61, 0xdb},
       "cbor: repeated map key \"\\xdb\""},
      {"link without 00", Cat({Bytes{0xd8, 42, 0x41, 0x01}}),
       "cbor: a link must be a byte string starting with 0x00"},
      {"link to garbage", Cat({Bytes{0xd8, 42, 0x43, 0x00, 0x01, 0x02}}),
       "cbor: invalid link: multihash too short. must be >= 2 bytes"},
      {"reserved info", {0x1c}, "cbor: reserved additional information"},
      {"simple value", {0xf0}, "cbor: simple value 16 is not allowed in dag-cbor"},
      {"trailing", {0x01, 0x02}, "cbor: trailing bytes after the document"},
      {"too deep", deep, "cbor: nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeCbor(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(DecodeCbor(LinkTo(dir)).has_value());
}

// Nested arrays, each declaring as many items as bytes remain after its head: every count
// passes the check against the remaining input, yet none of the items is there.
Bytes NestedOverclaimingArrays(size_t size, int levels) {
  Bytes doc;
  for (int i = 0; i < levels; ++i) {
    doc.push_back(0x9a);
    uint32_t left = static_cast<uint32_t>(size - doc.size() - 4);
    for (int s = 24; s >= 0; s -= 8) doc.push_back(static_cast<uint8_t>(left >> s));
  }
  doc.resize(size, 0x00);
  return doc;
}

TEST(DagCBOR, MemoryFollowsTheItemsReadNotTheCountsDeclared) {
  // 256 KiB declaring 200 levels of a quarter million items each. Decoded in a child process
  // whose address space may grow by 1 GiB at most: a decoder that sets room aside for what a
  // count declares needs GiBs and dies; one that grows with the items read fails
  // cleanly at the end of the input.
  Bytes doc = NestedOverclaimingArrays(256 << 10, 200);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                   (rlim_t{1} << 30);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    try {
      auto r = DecodeCbor(doc);
      _exit(!r.has_value() && r.error().Text() == "cbor: unexpected end of input" ? 0 : 3);
    } catch (const std::bad_alloc&) {
      _exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the decoder died on a 256 KiB document";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlockDecoderRegistry, DecodesByCodec) {
  auto dec = NewBlockDecoder();
  auto dir = EmptyDir();
  auto n = dec->Decode(dir->AsBlock()).value();
  EXPECT_NE(dynamic_cast<ProtoNode*>(n.get()), nullptr);
  EXPECT_EQ(n->Cid(), dir->Cid());
  auto r = dec->Decode(RawNode(ToBytes("x")).AsBlock()).value();
  EXPECT_NE(dynamic_cast<RawNode*>(r.get()), nullptr);
  auto git = cid::V1Prefix(mf::kCodecGitRaw, mf::kSha1).Sum(AsBytes("x")).value();
  EXPECT_EQ(dec->Decode(Block::WithCid(ToBytes("x"), git)).error().Text(),
            "unrecognized object type: 120");
  dec->Register(mf::kCodecGitRaw, [](const Block& b) -> Result<std::shared_ptr<Node>> {
    return std::shared_ptr<Node>(RawNode::FromBlock(b));
  });
  EXPECT_TRUE(dec->Decode(Block::WithCid(ToBytes("x"), git)).has_value());
  EXPECT_FALSE(dec->Decode(Block::WithCid(ToBytes("\x0a\x05"), dir->Cid())).has_value());
}

TEST(Blocks, CheckedBlocksMustHashToTheirCid) {
  Block b(ToBytes("hello"));
  EXPECT_EQ(b.Cid().Version(), 0u);
  EXPECT_TRUE(Matches(b.RawData(), b.Cid()));
  EXPECT_TRUE(Block::Checked(ToBytes("hello"), b.Cid()).has_value());
  EXPECT_EQ(Block::Checked(ToBytes("hellO"), b.Cid()).error().Text(),
            "data did not match given hash");
  EXPECT_EQ(b.String(), "[Block " + b.Cid().String() + "]");
}

}  // namespace
}  // namespace platform::ipld
