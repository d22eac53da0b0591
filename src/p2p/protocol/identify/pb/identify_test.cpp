#include "p2p/protocol/identify/pb/identify.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"
#include "platform/proto/registry.h"

namespace p2p::protocol::identify::pb {
namespace {

using platform::Bytes;

Bytes H(std::string hex) {
  std::erase(hex, ' ');
  return *platform::encoding::HexDecode(hex);
}
std::string Hex(const Bytes& b) { return platform::encoding::HexEncode(b); }

TEST(Identify, EncodesFieldsInOrder) {
  Identify empty;
  ASSERT_TRUE(empty.Unmarshal({}));
  EXPECT_FALSE(empty.publicKey || empty.observedAddr || empty.protocolVersion || empty.agentVersion || empty.delta);
  EXPECT_TRUE(empty.Marshal().empty());
  EXPECT_TRUE(empty.GetDelta().added_protocols.empty());
  EXPECT_EQ(empty.GetAgentVersion(), "");

  Identify v;
  v.protocolVersion = "";
  EXPECT_EQ(Hex(v.Marshal()), "2a00");

  Identify full;
  full.publicKey = Bytes{1, 2};
  full.listenAddrs = {Bytes{4, 127, 0, 0, 1}, Bytes{}};
  full.protocols = {"/a", "/b"};
  full.observedAddr = Bytes{9};
  full.protocolVersion = "ipfs/0.1.0";
  full.agentVersion = "zuln";
  full.delta = Delta{{"/x"}, {"/y"}, {}};
  Bytes wire = full.Marshal();
  EXPECT_EQ(wire.size(), full.Size());
  EXPECT_EQ(Hex(wire),
            "0a020102" "1205047f000001" "1200" "1a022f61" "1a022f62" "220109" "2a0a697066732f302e312e30"
            "32047a756c6e" "3a080a022f78" "12022f79");
  Identify back;
  ASSERT_TRUE(back.Unmarshal(wire));
  EXPECT_EQ(back.Marshal(), wire);
  EXPECT_EQ(back.GetProtocols(), full.protocols);
  EXPECT_EQ(back.GetDelta().GetRmProtocols(), std::vector<std::string>{"/y"});
}

TEST(Identify, DecodingMergesAndKeepsUnknownFields) {
  Identify m;
  // Two protocol entries with a listen address between them; a field 8 varint at the front.
  ASSERT_TRUE(m.Unmarshal(H("4005 1a022f61 1201ff 1a022f62")));
  EXPECT_EQ(m.protocols, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_EQ(m.listenAddrs.size(), 1u);
  EXPECT_EQ(Hex(m.Marshal()), "1201ff1a022f611a022f624005");

  // Two delta entries add up into one.
  ASSERT_TRUE(m.Unmarshal(H("3a030a0161 3a030a0162 3a03 7a0100")));
  ASSERT_TRUE(m.delta);
  EXPECT_EQ(m.delta->added_protocols, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Hex(m.delta->XXX_unrecognized), "7a0100");
  // The last occurrence of an optional field wins.
  ASSERT_TRUE(m.Unmarshal(H("3201 61 3201 62")));
  EXPECT_EQ(m.GetAgentVersion(), "b");
}

TEST(Identify, Refusals) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"2001", "proto: wrong wireType = 0 for field ObservedAddr"},
      {"0801", "proto: wrong wireType = 0 for field PublicKey"},
      {"3001", "proto: wrong wireType = 0 for field AgentVersion"},
      {"3a020801", "proto: wrong wireType = 0 for field AddedProtocols"},
      {"3a021001", "proto: wrong wireType = 0 for field RmProtocols"},
      {"3d00000000", "proto: wrong wireType = 5 for field Delta"},
      {"0c", "proto: Identify: wiretype end group for non-group"},
      {"3a010c", "proto: Delta: wiretype end group for non-group"},
      {"00", "proto: Identify: illegal tag 0 (wire type 0)"},
      {"3a0100", "proto: Delta: illegal tag 0 (wire type 0)"},
      {"0a05aa", "unexpected EOF"},
      {"0a", "unexpected EOF"},
      {"ff", "unexpected EOF"},
      {"0affffffffffffffffff01", "proto: negative length found during unmarshaling"},
      {"ffffffffffffffffffff01", "proto: integer overflow"},
      {"4e", "proto: illegal wireType 6"},
      {"4d0000", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Identify m;
    m.agentVersion = "kept?";
    auto r = m.Unmarshal(H(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(m.agentVersion.has_value());
  }
}

}  // namespace
}  // namespace p2p::protocol::identify::pb

namespace p2p::protocol::identify::pb {
namespace {

TEST(IdentifyRegistry, RecordsEnteredUnderFullNames) {
  RegisterTypes();
  auto file = platform::proto::FileMessages("identify.proto");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (std::vector<std::string>{"identify.pb.Identify", "identify.pb.Delta"}));
  auto delta = platform::proto::LookupType("identify.pb.Delta");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->file, "identify.proto");
  EXPECT_EQ(delta->index, 1);
}

TEST(IdentifyJSON, EmptyFieldsLeftOutAndFormsRoundTrip) {
  Identify empty;
  EXPECT_EQ(empty.MarshalJSON(), "{}");

  Identify m;
  m.publicKey = platform::Bytes{0x08, 0x01};
  m.listenAddrs = {platform::Bytes{0x04, 0x7f, 0x00, 0x00, 0x01}};
  m.protocols = {"/ipfs/id/1.0.0", "/x<y>"};
  m.observedAddr = platform::Bytes{};  // present but empty: left out like an absent one
  m.protocolVersion = "";              // present: written
  m.agentVersion = "zuln/1";
  m.delta.emplace();
  m.delta->rm_protocols = {"/old"};
  const std::string want =
      R"({"publicKey":"CAE=","listenAddrs":["BH8AAAE="],"protocols":["/ipfs/id/1.0.0","/x\u003cy\u003e"],)"
      R"("protocolVersion":"","agentVersion":"zuln/1","delta":{"rm_protocols":["/old"]}})";
  EXPECT_EQ(m.MarshalJSON(), want);

  Identify back;
  ASSERT_TRUE(back.UnmarshalJSON(want));
  EXPECT_EQ(back.publicKey, m.publicKey);
  EXPECT_EQ(back.listenAddrs, m.listenAddrs);
  EXPECT_EQ(back.protocols, m.protocols);
  EXPECT_FALSE(back.observedAddr);
  EXPECT_EQ(back.protocolVersion, std::optional<std::string>(""));
  EXPECT_EQ(back.agentVersion, m.agentVersion);
  ASSERT_TRUE(back.delta);
  EXPECT_EQ(back.delta->rm_protocols, m.delta->rm_protocols);
  EXPECT_TRUE(back.delta->added_protocols.empty());

  // Names match without regard to case; unknown members are ignored.
  Identify loose;
  ASSERT_TRUE(loose.UnmarshalJSON(R"({"AgentVersion":"a","Protocols":["p"],"extra":{"x":1},"delta":{"Added_Protocols":["n"]}})"));
  EXPECT_EQ(loose.GetAgentVersion(), "a");
  EXPECT_EQ(loose.protocols, std::vector<std::string>{"p"});
  EXPECT_EQ(loose.GetDelta().added_protocols, std::vector<std::string>{"n"});

  struct Bad {
    std::string json, error;
  };
  const std::vector<Bad> bad = {
      {R"({"protocols":"p"})", "json: cannot unmarshal string into Go value of type []"},
      {R"({"protocols":[1]})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"agentVersion":2})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"publicKey":[]})", "json: cannot unmarshal array into Go value of type []uint8"},
      {R"({"delta":[]})", "json: cannot unmarshal array into Go value of type pb.Delta"},
      {R"("x")", "json: cannot unmarshal string into Go value of type pb.Identify"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    Identify r = m;
    auto e = r.UnmarshalJSON(c.json);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.error);
    EXPECT_EQ(r.Marshal(), m.Marshal());  // unchanged
  }
}

}  // namespace
}  // namespace p2p::protocol::identify::pb
