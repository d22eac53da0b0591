#include "ipfs/bitswap/message/pb/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace ipfs::bitswap::message::pb {
namespace {

using platform::testing::Unhex;

std::string Hex(const Bytes& b) { return platform::encoding::HexEncode(b); }

Message_Wantlist_Entry Want(Bytes block, int32_t prio, bool cancel = false) {
  Message_Wantlist_Entry e;
  e.Block = std::move(block);
  e.Priority = prio;
  e.Cancel = cancel;
  return e;
}

// Records built in memory and the exact bytes peers expect for them.
TEST(BitswapWire, EncodesByteExact) {
  struct Case {
    const char* name;
    Message msg;
    const char* hex;
  };
  std::vector<Case> cases;
  cases.push_back({"empty message: want list always written", Message{}, "0a00"});
  {
    Message m;
    m.Wantlist.Full = true;
    cases.push_back({"full flag only", m, "0a021001"});
  }
  {
    Message m;
    m.Wantlist.Entries.push_back(Want({}, -1));
    cases.push_back({"priority -1 sign-extended to ten bytes", m, "0a0d 0a0b 10ffffffffffffffffff01"});
  }
  {
    Message m;
    m.Walletsign = "sign";
    cases.push_back({"empty walletlist omitted, walletsign kept", m, "0a00 2a04 7369676e"});
  }
  {
    Message m;
    m.Wantlist.Entries.push_back(Want({0x01, 0x02}, 5, true));
    m.Wantlist.Entries.push_back(Want({}, 0));
    m.Blocks = {Bytes{}, Bytes{0xab}};
    Message_Block pb;
    pb.Prefix = {0x01, 0x55, 0x12, 0x20};
    m.Payload = {pb, Message_Block{}};
    m.Walletlist = "W";
    m.Walletsign = "Wsign";
    cases.push_back({"every field, empty list elements still written", m,
                     "0a0c 0a08 0a020102 1005 1801 0a00"
                     "1200 1201ab"
                     "1a06 0a0401551220 1a00"
                     "2201 57 2a05 577369676e"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = Unhex(c.hex);
    EXPECT_EQ(c.msg.Size(), want.size());
    EXPECT_EQ(Hex(c.msg.Marshal()), Hex(want));
    // MarshalTo writes at the front of a larger buffer, MarshalToSizedBuffer at its end.
    Bytes front(want.size() + 7, 0xee);
    ASSERT_EQ(c.msg.MarshalTo(front.data()), want.size());
    EXPECT_EQ(Hex(Bytes(front.begin(), front.begin() + static_cast<ptrdiff_t>(want.size()))), Hex(want));
    Bytes back(want.size() + 7, 0xee);
    ASSERT_EQ(c.msg.MarshalToSizedBuffer(back.data(), back.size()), want.size());
    EXPECT_EQ(Hex(Bytes(back.end() - static_cast<ptrdiff_t>(want.size()), back.end())), Hex(want));
    Message again;
    ASSERT_TRUE(again.Unmarshal(want).has_value());
    EXPECT_EQ(again, c.msg);
  }
}

// Inputs from peers: what they decode to (re-encoded) or the decoder's exact error text.
TEST(BitswapWire, DecodesAndRefuses) {
  struct Case {
    const char* name;
    const char* in;
    const char* reencoded;  // null: an error is expected
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"zero-length input", "", "0a00"},
      {"second walletlist wins", "0a00 220141 220142", "0a00 220142"},
      {"two want lists merge, full stays once set", "0a06 0a021001 1001 0a04 0a021002",
       "0a0a 0a021001 0a021002 1001"},
      {"priority keeps its low 32 bits", "0a08 0a06 108580808010", "0a04 0a021005"},
      {"unknown field 6, varint", "3001 0a00", "0a00"},
      {"unknown field 6, fixed64", "310102030405060708", "0a00"},
      {"unknown field 6, bytes", "3202abcd", "0a00"},
      {"unknown field 6, fixed32", "3501020304", "0a00"},
      {"unknown group skipped to its end", "33 0801 3a00 34 2201 58", "0a00 220158"},
      {"unknown inside the want list and entries", "0a09 0a05 0a0101 3000 3801", "0a05 0a03 0a0101"},
      {"unknown field, wire type 6", "36", nullptr, "proto: illegal wireType 6"},
      {"unknown field, wire type 7", "37", nullptr, "proto: illegal wireType 7"},
      {"key 0", "00", nullptr, "proto: Message: illegal tag 0 (wire type 0)"},
      {"key 0 with wire type 2", "02", nullptr, "proto: Message: illegal tag 0 (wire type 2)"},
      {"end group at top level", "0c", nullptr, "proto: Message: wiretype end group for non-group"},
      {"blocks as varint", "1000", nullptr, "proto: wrong wireType = 0 for field Blocks"},
      {"wantlist as varint", "0800", nullptr, "proto: wrong wireType = 0 for field Wantlist"},
      {"payload as fixed32", "1d00000000", nullptr, "proto: wrong wireType = 5 for field Payload"},
      {"walletlist as varint", "2000", nullptr, "proto: wrong wireType = 0 for field Walletlist"},
      {"walletsign as fixed64", "290000000000000000", nullptr, "proto: wrong wireType = 1 for field Walletsign"},
      {"entries as varint", "0a02 0800", nullptr, "proto: wrong wireType = 0 for field Entries"},
      {"full as bytes", "0a02 1200", nullptr, "proto: wrong wireType = 2 for field Full"},
      {"want list key 0", "0a01 00", nullptr, "proto: Wantlist: illegal tag 0 (wire type 0)"},
      {"want list end group", "0a01 0c", nullptr, "proto: Wantlist: wiretype end group for non-group"},
      {"entry block as varint", "0a04 0a02 0800", nullptr, "proto: wrong wireType = 0 for field Block"},
      {"entry priority as bytes", "0a04 0a02 1200", nullptr, "proto: wrong wireType = 2 for field Priority"},
      {"entry cancel as bytes", "0a04 0a02 1a00", nullptr, "proto: wrong wireType = 2 for field Cancel"},
      {"entry key 0", "0a03 0a01 00", nullptr, "proto: Entry: illegal tag 0 (wire type 0)"},
      {"entry end group", "0a03 0a01 0c", nullptr, "proto: Entry: wiretype end group for non-group"},
      {"payload prefix as varint", "1a02 0800", nullptr, "proto: wrong wireType = 0 for field Prefix"},
      {"payload data as varint", "1a02 1000", nullptr, "proto: wrong wireType = 0 for field Data"},
      {"payload key 0", "1a01 00", nullptr, "proto: Block: illegal tag 0 (wire type 0)"},
      {"payload end group", "1a01 0c", nullptr, "proto: Block: wiretype end group for non-group"},
      {"length past the end", "1205 0102", nullptr, "unexpected EOF"},
      {"nested length past the end", "0a03 0a0a00", nullptr, "unexpected EOF"},
      {"unknown bytes past the end", "3205 00", nullptr, "unexpected EOF"},
      {"unknown fixed64 past the end", "31 0102", nullptr, "unexpected EOF"},
      {"unknown group never closed", "33 0801", nullptr, "unexpected EOF"},
      {"key ends inside its varint", "80", nullptr, "unexpected EOF"},
      {"length ends inside its varint", "12 80", nullptr, "unexpected EOF"},
      {"length of 2^63", "12 80808080808080808001", nullptr,
       "proto: negative length found during unmarshaling"},
      {"length wrapping the offset", "12 ffffffffffffffff7f", nullptr,
       "proto: negative length found during unmarshaling"},
      {"eleven-byte varint key", "ffffffffffffffffffff01", nullptr, "proto: integer overflow"},
      {"eleven-byte priority", "0a0e 0a0c 10ffffffffffffffffffff01", nullptr, "proto: integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    auto r = m.Unmarshal(Unhex(c.in));
    if (c.reencoded) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(Hex(m.Marshal()), Hex(Unhex(c.reencoded)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(BitswapWire, DecodedFieldsAndPresentEmptyValues) {
  Message m;
  // Entry with a present but empty block, a cancel given as 5; a payload with empty prefix.
  ASSERT_TRUE(m.Unmarshal(Unhex("0a06 0a04 0a00 1805 1a02 0a00 2200")).has_value());
  ASSERT_EQ(m.Wantlist.Entries.size(), 1u);
  EXPECT_TRUE(m.Wantlist.Entries[0].Block.empty());
  EXPECT_TRUE(m.Wantlist.Entries[0].Cancel);
  ASSERT_EQ(m.Payload.size(), 1u);
  EXPECT_TRUE(m.GetWalletlist().empty());
  m.Reset();
  EXPECT_EQ(m, Message{});
}

}  // namespace
}  // namespace ipfs::bitswap::message::pb
