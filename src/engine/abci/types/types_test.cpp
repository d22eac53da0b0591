#include "engine/abci/types/types.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"
#include "platform/proto/registry.h"

namespace engine::abci::types {
namespace {

using platform::Bytes;
using platform::proto::Time;

std::string Hex(const Bytes& b) { return platform::encoding::HexEncodeUpper(b); }
Bytes FromHex(std::string_view s) { return platform::testing::Unhex(s); }
Bytes B(std::string_view s) { return platform::ToBytes(s); }

template <class M>
std::string Enc(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Text());
  if (!b) return "<error>";
  EXPECT_EQ(b->size(), m.Size());
  return Hex(*b);
}

template <class M>
void ExpectEncodes(const M& m, std::string hex) {
  std::erase(hex, ' ');
  EXPECT_EQ(Enc(m), hex) << M::kName;
}

const Time kEpoch = Time::Unix(0, 0);

TEST(AbciEncode, ZeroAndAlwaysWrittenMembers) {
  ExpectEncodes(RequestEcho{}, "");
  ExpectEncodes(BlockID{}, "12 00");
  ExpectEncodes(RequestInitChain{}, "0A 0B 08 80 92 B8 C3 98 FE FF FF FF 01");
  ExpectEncodes(RequestInitChain{.Time = kEpoch}, "0A 00");
  ExpectEncodes(RequestInitChain{.Time = kEpoch, .ChainId = "c"}, "0A 00 12 01 63");
  ExpectEncodes(RequestBeginBlock{},
                "12 13 0A 00 22 0B 08 80 92 B8 C3 98 FE FF FF FF 01 2A 02 12 00 1A 00");
  ExpectEncodes(Header{}, "0A 00 22 0B 08 80 92 B8 C3 98 FE FF FF FF 01 2A 02 12 00");
  ExpectEncodes(Header{.ChainID = "c", .Height = 1, .Time = Time::Unix(1, 0)},
                "0A 00 12 01 63 18 01 22 02 08 01 2A 02 12 00");
  ExpectEncodes(Header{.Time = kEpoch}, "0A 00 22 00 2A 02 12 00");
  ExpectEncodes(Version{}, "");
  ExpectEncodes(PartSetHeader{}, "");
  ExpectEncodes(Validator{}, "");
  ExpectEncodes(LastCommitInfo{}, "");
  ExpectEncodes(VoteInfo{}, "0A 00");
  ExpectEncodes(VoteInfo{.SignedLastBlock = true}, "0A 00 10 01");
  ExpectEncodes(Validator{.Power = 5}, "18 05");
  ExpectEncodes(LastCommitInfo{.Votes = {VoteInfo{}}}, "12 02 0A 00");
  ExpectEncodes(LastCommitInfo{.Round = -1}, "08 FF FF FF FF FF FF FF FF FF 01");
  ExpectEncodes(ValidatorUpdate{}, "0A 00");
  ExpectEncodes(ValidatorUpdate{.PubKey = {.Type = "ed25519"}, .Power = 10},
                "0A 09 0A 07 65 64 32 35 35 31 39 10 0A");
  ExpectEncodes(PubKey{.Type = "ed25519", .Data = {0x11, 0x11}},
                "0A 07 65 64 32 35 35 31 39 12 02 11 11");
  ExpectEncodes(Evidence{}, "12 00 22 0B 08 80 92 B8 C3 98 FE FF FF FF 01");
  ExpectEncodes(Evidence{.Type = "duplicate/vote",
                         .Validator = {.Power = 10},
                         .Height = 5,
                         .Time = Time::Unix(1, 0),
                         .TotalVotingPower = 100},
                "0A 0E 64 75 70 6C 69 63 61 74 65 2F 76 6F 74 65 12 02 18 0A 18 05 22 02 08 01 "
                "28 64");
  ExpectEncodes(Event{.Type = "m", .Attributes = {{.Key = B("k"), .Value = B("v")}}},
                "0A 01 6D 12 06 0A 01 6B 12 01 76");
  ExpectEncodes(Event{.Attributes = {libs::kv::Pair{}}}, "12 00");
}

TEST(AbciEncode, RequestsAndResponses) {
  ExpectEncodes(RequestInfo{.Version = "0.33.0", .BlockVersion = 10, .P2PVersion = 7},
                "0A 06 30 2E 33 33 2E 30 10 0A 18 07");
  ExpectEncodes(RequestEcho{.Message = "hi"}, "0A 02 68 69");
  ExpectEncodes(ResponseEcho{.Message = "hi"}, "0A 02 68 69");
  ExpectEncodes(RequestFlush{}, "");
  ExpectEncodes(RequestQuery{.Path = "/a", .Prove = true}, "12 02 2F 61 20 01");
  ExpectEncodes(ResponseQuery{.Proof = Proof{}, .Height = 5}, "42 00 48 05");
  ExpectEncodes(ResponseQuery{.Height = 5}, "48 05");
  EXPECT_FALSE((ResponseQuery{.Proof = Proof{}, .Height = 5}).Equal(ResponseQuery{.Height = 5}));
  ExpectEncodes(ResponseQuery{.Code = 1, .Codespace = "sdk"}, "08 01 52 03 73 64 6B");
  ExpectEncodes(ResponseSetOption{.Code = 1, .Log = "x"}, "08 01 1A 01 78");
  ExpectEncodes(ResponseInfo{.Data = "app", .LastBlockHeight = 1}, "0A 03 61 70 70 20 01");
  ExpectEncodes(RequestCheckTx{.Tx = {1, 2}, .Type = CheckTxType::Recheck}, "0A 02 01 02 10 01");
  ExpectEncodes(RequestCheckTx{}, "");
  ExpectEncodes(RequestCheckTx{.Type = static_cast<CheckTxType>(-1)},
                "10 FF FF FF FF FF FF FF FF FF 01");
  ExpectEncodes(RequestDeliverTx{.Tx = {0xAB}}, "0A 01 AB");
  ExpectEncodes(ResponseDeliverTx{.Code = 5, .Log = "x", .Events = {Event{}}}, "08 05 1A 01 78 3A 00");
  ExpectEncodes(ResponseCheckTx{.GasWanted = 200000}, "28 C0 9A 0C");
  ExpectEncodes(ResponseCheckTx{.GasWanted = -1}, "28 FF FF FF FF FF FF FF FF FF 01");
  ExpectEncodes(ResponseCommit{.Data = Bytes(32, 0x11)}, "12 20" + std::string(64, '1'));
  ExpectEncodes(ResponseCommit{}, "");
  ExpectEncodes(ResponseEndBlock{.ConsensusParamUpdates = ConsensusParams{}}, "12 00");
  ExpectEncodes(ResponseEndBlock{}, "");
}

TEST(AbciEncode, ConsensusParams) {
  ExpectEncodes(ConsensusParams{}, "");
  ExpectEncodes(ConsensusParams{.Block = BlockParams{}}, "0A 00");
  ExpectEncodes(EvidenceParams{}, "12 00");
  ExpectEncodes(ConsensusParams{.Evidence = EvidenceParams{}}, "12 02 12 00");
  BlockParams block{.MaxBytes = 22020096, .MaxGas = -1};
  ExpectEncodes(block, "08 80 80 C0 0A 10 FF FF FF FF FF FF FF FF FF 01");
  EvidenceParams ev{.MaxAgeNumBlocks = 100000, .MaxAgeDuration = std::chrono::hours(48)};
  ExpectEncodes(ev, "08 A0 8D 06 12 04 08 80 C6 0A");
  ExpectEncodes(EvidenceParams{.MaxAgeNumBlocks = 100000,
                               .MaxAgeDuration = std::chrono::milliseconds(1500)},
                "08 A0 8D 06 12 08 08 01 10 80 CA B5 EE 01");
  ValidatorParams val{.PubKeyTypes = {"ed25519"}};
  ExpectEncodes(val, "0A 07 65 64 32 35 35 31 39");
  ExpectEncodes(ValidatorParams{.PubKeyTypes = {"", "a"}}, "0A 00 0A 01 61");
  ConsensusParams all{.Block = block, .Evidence = ev, .Validator = val};
  auto bytes = all.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 41u);
  EXPECT_EQ(Hex(*bytes).substr(0, 4), "0A10");
  ValidatorParams two{.PubKeyTypes = {"ed25519", ""}};
  EXPECT_FALSE(val.Equal(two));
  EXPECT_EQ(two.Size(), val.Size() + 2);

  ConsensusParams back;
  ASSERT_TRUE(back.Unmarshal(*bytes));
  EXPECT_TRUE(back.Equal(all));
}

TEST(AbciEncode, TimesOutOfRangeFail) {
  Header h{.Time = Time{Time::kMaxSeconds + 1, 0}};
  EXPECT_EQ(h.Size(), 19u - 11u);  // the time counts as an empty Timestamp
  auto r = h.Marshal();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("after 10000-01-01"), std::string::npos);
  Evidence e{.Time = Time{Time::kZeroSeconds - 1, 0}};
  auto r2 = e.Marshal();
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Text().find("before 0001-01-01"), std::string::npos);
  RequestBeginBlock nested{.Header = h};
  EXPECT_FALSE(nested.Marshal());
}

TEST(AbciEncode, UnrecognizedBytesAreKeptAndWrittenLast) {
  struct Case {
    std::string name;
    std::function<std::string(Bytes)> roundtrip;
    std::string in, out;
  };
  auto via = [](auto proto) {
    return [proto](Bytes in) mutable {
      auto r = proto.Unmarshal(in);
      EXPECT_TRUE(r) << (r ? "" : r.error().Text());
      return Enc(proto);
    };
  };
  std::vector<Case> cases = {
      {"end block field 2", via(RequestEndBlock{}), "08 05 12 00", "08 05 12 00"},
      {"validator field 2", via(Validator{}), "12 01 AA 18 05", "18 05 12 01 AA"},
      {"query field 2", via(ResponseQuery{}), "12 01 61 52 01 73", "52 01 73 12 01 61"},
      {"deliver field 9", via(ResponseDeliverTx{}), "4A 00 08 01", "08 01 4A 00"},
      {"response unknown before kind", via(Response{}), "78 01 12 00", "12 00 78 01"},
      {"pair unknown before key", via(libs::kv::Pair{}), "18 07 0A 01 61", "0A 01 61 18 07"},
      {"commit field 1", via(ResponseCommit{}), "0A 01 61", "0A 01 61"},
      {"group skipped", via(libs::kv::Pair{}), "1B 08 01 1C", "1B 08 01 1C"},
  };
  for (auto& c : cases) {
    std::string want = c.out;
    std::erase(want, ' ');
    EXPECT_EQ(c.roundtrip(FromHex(c.in)), want) << c.name;
  }
}

TEST(AbciEncode, StatusMapIsNeverEncodedOrCompared) {
  RequestEndBlock a{.Height = 5, .Status = std::make_shared<StatusMap>(StatusMap{{"AA", 1}})};
  ExpectEncodes(a, "08 05");
  RequestEndBlock zero{.Status = a.Status};
  ExpectEncodes(zero, "");
  RequestEndBlock b{.Height = 5, .Status = std::make_shared<StatusMap>()};
  EXPECT_TRUE(a.Equal(b));
  EXPECT_NE(a.String().find("status:<key:\"AA\" value:1 >"), std::string::npos) << a.String();
  // A failed transaction's entry shows its value too, and entries print in key order.
  RequestEndBlock failed{.Status = std::make_shared<StatusMap>(StatusMap{{"BB", 0}, {"AA", 1}})};
  EXPECT_EQ(failed.String(), "status:<key:\"AA\" value:1 > status:<key:\"BB\" value:0 >");
  a.Reset();
  EXPECT_EQ(a.Status, nullptr);

  RequestEndBlock d;
  ASSERT_TRUE(d.Unmarshal(FromHex("08051200")));
  EXPECT_EQ(d.Height, 5);
  EXPECT_EQ(d.Status, nullptr);
  EXPECT_EQ(Hex(d.XXX_unrecognized), "1200");
}

TEST(AbciEnvelope, KindsEncodeWithTheirKeys) {
  ExpectEncodes(Request{}, "");
  ExpectEncodes(ToRequestEcho("hi"), "12 04 0A 02 68 69");
  ExpectEncodes(ToRequestFlush(), "1A 00");
  ExpectEncodes(ToRequestDeliverTx(RequestDeliverTx{.Tx = {1, 2, 3}}),
                "9A 01 05 0A 03 01 02 03");
  ExpectEncodes(ToResponseDeliverTx(ResponseDeliverTx{.Code = 1}), "52 02 08 01");
  ExpectEncodes(Response{.Value = Response_Exception{ResponseException{.Error = "x"}}},
                "0A 03 0A 01 78");
  ExpectEncodes(Response{.Value = Response_Exception{ResponseException{}}}, "0A 00");

  Request absent_inner{.Value = Request_Echo{}};
  ExpectEncodes(absent_inner, "");
  EXPECT_TRUE(absent_inner.Equal(Request{.Value = Request_Echo{}}));
  EXPECT_FALSE(absent_inner.Equal(Request{}));
  EXPECT_FALSE(absent_inner.Equal(Request{.Value = Request_Flush{}}));
  EXPECT_FALSE(absent_inner.Equal(ToRequestEcho("")));

  Request u1 = ToRequestEcho("a"), u2 = ToRequestEcho("a");
  u2.XXX_unrecognized = {0x78, 0x01};
  EXPECT_FALSE(u1.Equal(u2));

  Response dtx = ToResponseDeliverTx({});
  EXPECT_EQ(dtx.GetCheckTx(), nullptr);
  EXPECT_NE(dtx.GetDeliverTx(), nullptr);
  EXPECT_TRUE(std::holds_alternative<Response_DeliverTx>(dtx.Value));
}

TEST(AbciEnvelope, DecodeReplacesKind) {
  Request r;
  ASSERT_TRUE(r.Unmarshal(FromHex("1204 0A026869 1A00")));
  EXPECT_TRUE(std::holds_alternative<Request_Flush>(r.Value));
  Request q;
  ASSERT_TRUE(q.Unmarshal(FromHex("1200 3A00")));
  EXPECT_NE(q.GetQuery(), nullptr);
  Request ten;
  ASSERT_TRUE(ten.Unmarshal(FromHex("5200")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ten.Value));
  EXPECT_EQ(Hex(ten.XXX_unrecognized), "5200");
  Request deliver;
  ASSERT_TRUE(deliver.Unmarshal(FromHex("9A01050A03010203")));
  ASSERT_NE(deliver.GetDeliverTx(), nullptr);
  EXPECT_EQ(deliver.GetDeliverTx()->Tx, (Bytes{1, 2, 3}));
  // A failing kind leaves the kind held before.
  Request keep = ToRequestEcho("x");
  EXPECT_FALSE(keep.Unmarshal(FromHex("3A01 22")));
  ASSERT_NE(keep.GetEcho(), nullptr);
}

TEST(AbciDecode, Errors) {
  struct Case {
    std::string name;
    std::function<platform::Result<void>(Bytes)> decode;
    std::string in;
    std::string error;
  };
  auto into = [](auto proto) {
    return [proto](Bytes in) mutable { return proto.Unmarshal(in); };
  };
  std::vector<Case> cases = {
      {"illegal tag", into(Request{}), "02", "proto: Request: illegal tag 0 (wire type 2)"},
      {"end group", into(RequestEcho{}), "0C", "proto: RequestEcho: wiretype end group for non-group"},
      {"end group unknown", into(Validator{}), "14", "proto: Validator: wiretype end group for non-group"},
      {"wrong wire", into(RequestQuery{}), "22 00", "proto: wrong wireType = 2 for field Prove"},
      {"wrong wire kind", into(Request{}), "10 00", "proto: wrong wireType = 0 for field Echo"},
      {"wrong wire end block", into(RequestEndBlock{}), "0A 00", "proto: wrong wireType = 2 for field Height"},
      {"length past end", into(RequestEcho{}), "0A 05 61", "unexpected EOF"},
      {"negative length", into(RequestEcho{}), "0A FF FF FF FF FF FF FF FF FF 01",
       "proto: negative length found during unmarshaling"},
      {"overflow", into(RequestEndBlock{}), "08 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"truncated varint", into(RequestEndBlock{}), "08 FF", "unexpected EOF"},
      {"truncated key", into(RequestEndBlock{}), "80", "unexpected EOF"},
      {"illegal wire type", into(RequestEcho{}), "16", "proto: illegal wireType 6"},
      {"open group", into(libs::kv::Pair{}), "1B 08 01", "unexpected EOF"},
      {"skip past end", into(RequestEcho{}), "12 05 61", "unexpected EOF"},
      {"fixed past end", into(RequestEcho{}), "11 00", "unexpected EOF"},
      {"pair wrong wire", into(libs::kv::Pair{}), "08 01", "proto: wrong wireType = 0 for field Key"},
      {"pair end group", into(libs::kv::Pair{}), "0C", "proto: Pair: wiretype end group for non-group"},
      {"nested error names inner record", into(RequestBeginBlock{}), "12 02 0A 01",
       "unexpected EOF"},
      {"nested wrong wire", into(RequestBeginBlock{}), "12 02 10 00",
       "proto: wrong wireType = 0 for field ChainID"},
      {"time before", into(Header{}), "22 0B 08 FF 91 B8 C3 98 FE FF FF FF 01",
       "timestamp: &types.Timestamp{Seconds:-62135596801, Nanos:0, XXX_NoUnkeyedLiteral:struct "
       "{}{}, XXX_unrecognized:[]uint8(nil), XXX_sizecache:0} before 0001-01-01"},
      {"time after", into(Evidence{}), "22 07 08 80 83 D1 FF AF 07",
       "timestamp: &types.Timestamp{Seconds:253402300800, Nanos:0, XXX_NoUnkeyedLiteral:struct "
       "{}{}, XXX_unrecognized:[]uint8(nil), XXX_sizecache:0} after 10000-01-01"},
      {"nanos", into(Header{}), "22 06 10 80 94 EB DC 03",
       "timestamp: &types.Timestamp{Seconds:0, Nanos:1000000000, XXX_NoUnkeyedLiteral:struct "
       "{}{}, XXX_unrecognized:[]uint8(nil), XXX_sizecache:0}: nanos not in range [0, 1e9)"},
      {"duration seconds", into(EvidenceParams{}), "12 07 08 81 BC AE CE 97 09",
       "duration: &types.Duration{Seconds:315576000001, Nanos:0, XXX_NoUnkeyedLiteral:struct "
       "{}{}, XXX_unrecognized:[]uint8(nil), XXX_sizecache:0}: seconds out of range"},
      {"duration signs", into(EvidenceParams{}), "12 0D 08 01 10 FF FF FF FF FF FF FF FF FF 01",
       "seconds and nanos have different signs"},
      {"duration too long for nanoseconds", into(EvidenceParams{}), "12 06 08 80 C8 AF A0 25",
       "is out of range for time.Duration"},
  };
  for (auto& c : cases) {
    auto r = c.decode(FromHex(c.in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << r.error().Text();
  }
}

TEST(AbciDecode, ValueKindsAndMerging) {
  LastCommitInfo lci;
  ASSERT_TRUE(lci.Unmarshal(FromHex("08 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(lci.Round, -1);
  RequestQuery q;
  ASSERT_TRUE(q.Unmarshal(FromHex("20 02")));
  EXPECT_TRUE(q.Prove);
  RequestCheckTx c;
  ASSERT_TRUE(c.Unmarshal(FromHex("10 05")));
  EXPECT_EQ(static_cast<int>(c.Type), 5);
  EXPECT_EQ(CheckTxTypeString(c.Type), "5");
  EXPECT_EQ(CheckTxTypeString(CheckTxType::Recheck), "Recheck");

  // Not cleared first: fields that do not occur keep their values.
  RequestQuery keep{.Path = "/p", .Height = 7};
  ASSERT_TRUE(keep.Unmarshal(FromHex("18 09")));
  EXPECT_EQ(keep.Path, "/p");
  EXPECT_EQ(keep.Height, 9);
  ASSERT_TRUE(keep.Unmarshal({}));
  EXPECT_EQ(keep.Height, 9);

  // Two occurrences of an optional record merge into one.
  RequestInitChain ic;
  ASSERT_TRUE(ic.Unmarshal(FromHex("1A 02 0A 00 1A 02 12 00")));
  ASSERT_TRUE(ic.ConsensusParams);
  EXPECT_TRUE(ic.ConsensusParams->Block);
  EXPECT_TRUE(ic.ConsensusParams->Evidence);

  // A present empty time is the epoch; an absent one keeps its value.
  Header h;
  ASSERT_TRUE(h.Unmarshal(FromHex("22 00")));
  EXPECT_EQ(h.Time, kEpoch);
  Header untouched;
  ASSERT_TRUE(untouched.Unmarshal(FromHex("18 01")));
  EXPECT_TRUE(untouched.Time.IsZero());
  EvidenceParams ep{.MaxAgeDuration = std::chrono::seconds(3)};
  ASSERT_TRUE(ep.Unmarshal(FromHex("12 00")));
  EXPECT_EQ(ep.MaxAgeDuration.count(), 0);

  // A failed duration keeps the earlier value.
  EvidenceParams bad{.MaxAgeDuration = std::chrono::seconds(3)};
  EXPECT_FALSE(bad.Unmarshal(FromHex("12 0D 08 01 10 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(bad.MaxAgeDuration, std::chrono::seconds(3));

  // Lists append one element per occurrence.
  ResponseEndBlock eb;
  ASSERT_TRUE(eb.Unmarshal(FromHex("0A 00 0A 02 10 01 1A 00")));
  ASSERT_EQ(eb.ValidatorUpdates.size(), 2u);
  EXPECT_EQ(eb.ValidatorUpdates[1].Power, 1);
  EXPECT_EQ(eb.Events.size(), 1u);
}

TEST(AbciEqual, Rules) {
  EXPECT_TRUE((ResponseDeliverTx{.Data = {}}).Equal(ResponseDeliverTx{}));
  ResponseDeliverTx e1{.Events = {Event{.Type = "a"}, Event{.Type = "b"}}};
  ResponseDeliverTx e2{.Events = {Event{.Type = "b"}, Event{.Type = "a"}}};
  EXPECT_FALSE(e1.Equal(e2));
  Validator u1{.Power = 1}, u2{.Power = 1};
  u2.XXX_unrecognized = {0x10, 0x01};
  EXPECT_FALSE(u1.Equal(u2));
  EXPECT_TRUE((ValidatorUpdate{.PubKey = {.Type = "ed25519", .Data = {1}}, .Power = 2})
                  .Equal(ValidatorUpdate{.PubKey = {.Type = "ed25519", .Data = {1}}, .Power = 2}));
}

TEST(AbciJSON, FiveResponses) {
  EXPECT_EQ(ResponseCommit{}.MarshalJSON(), R"({"data":""})");
  EXPECT_EQ(ResponseSetOption{}.MarshalJSON(), R"({"code":0,"log":"","info":""})");
  ResponseCheckTx c{.GasWanted = 10};
  EXPECT_EQ(c.MarshalJSON(),
            R"({"code":0,"data":"","log":"","info":"","gasWanted":"10","gasUsed":"0","events":[],"codespace":""})");
  ResponseDeliverTx d{.Code = 3,
                      .Data = {1, 2},
                      .Log = "<&>",
                      .Events = {Event{.Type = "t", .Attributes = {{.Key = B("k"), .Value = B("v")}}}}};
  EXPECT_EQ(d.MarshalJSON(),
            R"({"code":3,"data":"AQI=","log":"\u003c\u0026\u003e","info":"","gasWanted":"0","gasUsed":"0","events":[{"type":"t","attributes":[{"key":"aw==","value":"dg=="}]}],"codespace":""})");
  ResponseDeliverTx back;
  ASSERT_TRUE(back.UnmarshalJSON(d.MarshalJSON()));
  EXPECT_TRUE(back.Equal(d));
  ResponseQuery q{.Height = 4};
  EXPECT_EQ(q.MarshalJSON(),
            R"({"code":0,"log":"","info":"","index":"0","key":"","value":"","proof":null,"height":"4","codespace":""})");
  q.Proof = Proof{.Ops = {ProofOp{.Type = "iavl", .Key = B("k")}}};
  ResponseQuery q2;
  ASSERT_TRUE(q2.UnmarshalJSON(q.MarshalJSON()));
  EXPECT_TRUE(q2.Equal(q));

  auto unknown = ResponseQuery{}.UnmarshalJSON(R"({"foo":1})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown field \"foo\" in types.ResponseQuery");
  ResponseCheckTx orig;
  ASSERT_TRUE(orig.UnmarshalJSON(R"({"gas_wanted":"12","code":2})"));
  EXPECT_EQ(orig.GasWanted, 12);
  EXPECT_EQ(orig.Code, 2u);
  EXPECT_FALSE(ResponseCheckTx{}.UnmarshalJSON(R"({"code":"x"})"));
  EXPECT_FALSE(ResponseCheckTx{}.UnmarshalJSON("{"));
}

TEST(AbciJSON, EventThroughFieldNames) {
  struct Case {
    Event event;
    std::string json;
  };
  std::vector<Case> cases = {
      {Event{}, "{}"},
      {Event{.Type = "m"}, R"({"type":"m"})"},
      {Event{.Attributes = {libs::kv::Pair{}}}, R"({"attributes":[{"key":"","value":""}]})"},
      {Event{.Type = "<m>", .Attributes = {{.Key = B("k"), .Value = B("v")}}},
       R"({"type":"\u003cm\u003e","attributes":[{"key":"aw==","value":"dg=="}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.MarshalJSON(), c.json);
    Event back;
    ASSERT_TRUE(back.UnmarshalJSON(c.json)) << c.json;
    EXPECT_TRUE(back.Equal(c.event)) << c.json;
  }
}

TEST(AbciText, CompactForm) {
  EXPECT_EQ(ToRequestEcho("hi").String(), "echo:<message:\"hi\" >");
  EXPECT_EQ(RequestCheckTx{.Type = CheckTxType::Recheck}.String(), "type:Recheck");
  EXPECT_EQ((Header{.Time = kEpoch}).String(), "version:<> time:<> last_block_id:<parts_header:<> >");
  EXPECT_EQ((RequestDeliverTx{.Tx = {0, 'a', '"'}}).String(), "tx:\"\\000a\\\"\"");
}

TEST(AbciOrder, ValidatorUpdatesAndPairs) {
  ValidatorUpdates v;
  v.items = {{.PubKey = {.Data = {2}}, .Power = 1},
             {.PubKey = {.Data = {1, 0}}, .Power = 2},
             {.PubKey = {.Data = {1}}, .Power = 3}};
  EXPECT_FALSE(v.Less(0, 0));
  v.Sort();
  EXPECT_EQ(v.items[0].Power, 3);
  EXPECT_EQ(v.items[1].Power, 2);
  EXPECT_EQ(v.items[2].Power, 1);
  // Equal key bytes keep the order they came in, whatever their power or key type.
  ValidatorUpdates ties;
  for (int64_t i = 0; i < 40; ++i)
    ties.items.push_back({.PubKey = {.Type = i % 2 ? "a" : "b", .Data = {static_cast<uint8_t>(i % 3)}},
                          .Power = i});
  ties.Sort();
  for (size_t i = 1; i < ties.items.size(); ++i) {
    const auto& a = ties.items[i - 1];
    const auto& b = ties.items[i];
    ASSERT_TRUE(a.PubKey.Data < b.PubKey.Data ||
                (a.PubKey.Data == b.PubKey.Data && a.Power < b.Power))
        << i;
  }

  libs::kv::Pairs p;
  p.items = {{.Key = B("b"), .Value = B("1")},
             {.Key = B("a"), .Value = B("2")},
             {.Key = B("a"), .Value = B("1")},
             {.Key = B("ab"), .Value = B("0")}};
  p.Sort();
  std::string got;
  for (auto& e : p.items) got += platform::ToString(e.Key) + platform::ToString(e.Value) + ",";
  EXPECT_EQ(got, "a1,a2,ab0,b1,");
  libs::kv::KI64Pair k{.Key = B("a"), .Value = -1};
  ExpectEncodes(k, "0A 01 61 10 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(k.MarshalJSON(), R"({"key":"YQ==","value":"-1"})");
}

TEST(AbciStatus, RepeatedTransactionKeepsSuccess) {
  Bytes tx = B("same");
  struct Case {
    std::vector<uint32_t> codes;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{{0, 5}, 1}, {{5, 0}, 1}, {{5, 6}, 0}, {{0}, 1}, {{9}, 0}}) {
    StatusMap m;
    for (auto code : c.codes) RecordTxStatus(m, tx, code);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->second, c.want);
    const std::string& key = m.begin()->first;
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
}

TEST(AbciRegistry, RegistersOnceAndRefusesADuplicateEnum) {
  RegisterTypes();
  auto info = platform::proto::LookupType("zidudodaro.abci.types.Evidence");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->index, 39);
  EXPECT_EQ(platform::proto::LookupType("zidudodaro.abci.types.ResponseException")->index, 13);
  auto file = platform::proto::FileMessages("abci/types/types.proto");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 40u);
  EXPECT_EQ((*file)[13], "zidudodaro.abci.types.ResponseException");
  auto kv_file = platform::proto::FileMessages("libs/kv/types.proto");
  ASSERT_TRUE(kv_file);
  EXPECT_EQ(*kv_file, (std::vector<std::string>{"zidudodaro.libs.kv.Pair", "zidudodaro.libs.kv.KI64Pair"}));
  EXPECT_EQ(platform::proto::LookupType("zidudodaro.libs.kv.KI64Pair")->index, 1);
  try {
    RegisterTypes();
    FAIL() << "second registration accepted";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(),
                 "proto: duplicate enum registered: zidudodaro.abci.types.CheckTxType");
  }
}

}  // namespace
}  // namespace engine::abci::types

namespace engine::abci::types {
namespace {

// Decoding arbitrary bytes never crashes; whatever decodes re-encodes to bytes that decode to
// an equal record.
template <class M>
void RoundTripsOrFails(const Bytes& in) {
  M m;
  if (!m.Unmarshal(in)) return;
  auto bytes = m.Marshal();
  if (!bytes) return;
  ASSERT_EQ(bytes->size(), m.Size());
  M again;
  ASSERT_TRUE(again.Unmarshal(*bytes));
  ASSERT_TRUE(again.Equal(m)) << Hex(in);
}

TEST(AbciDecode, MutatedInputsRoundTripOrFail) {
  RequestBeginBlock seed_block{.Hash = {1, 2},
                               .Header = {.ChainID = "c", .Height = 3, .Time = Time::Unix(5, 6)},
                               .ByzantineValidators = {Evidence{.Type = "x"}}};
  std::vector<Bytes> seeds = {*ToRequestBeginBlock(seed_block).Marshal(),
                              *ToResponseDeliverTx({.Code = 1, .Events = {Event{.Type = "t"}}}).Marshal(),
                              *ToRequestInitChain({.ConsensusParams = ConsensusParams{
                                  .Evidence = EvidenceParams{.MaxAgeDuration = std::chrono::seconds(1)}}})
                                   .Marshal()};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes in = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      size_t at = next() % in.size();
      switch (next() % 3) {
        case 0: in[at] = static_cast<uint8_t>(next()); break;
        case 1: in.erase(in.begin() + static_cast<long>(at)); break;
        default: in.insert(in.begin() + static_cast<long>(at), static_cast<uint8_t>(next())); break;
      }
    }
    RoundTripsOrFails<Request>(in);
    RoundTripsOrFails<Response>(in);
    RoundTripsOrFails<RequestBeginBlock>(in);
    RoundTripsOrFails<ResponseQuery>(in);
  }
}

}  // namespace
}  // namespace engine::abci::types
