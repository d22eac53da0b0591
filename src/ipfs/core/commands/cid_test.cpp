#include "ipfs/core/commands/cid.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::commands {
namespace {

namespace mf = platform::multiformats;
using testing::ContentCommandsTest;

const std::string kV0 = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class CidCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"cid", CidCmd()}};
  }
  void SetUp() override {
    ContentCommandsTest::SetUp();
    auto mh = mf::Sum(platform::ToBytes("abc"), mf::kSha2_256).value();
    raw = Cid::NewV1(mf::kCodecRaw, mh).value();
    auto mh512 = mf::Sum(platform::ToBytes("abc"), mf::kSha2_512).value();
    pb512 = Cid::NewV1(mf::kCodecDagProtobuf, mh512).value();
  }
  std::string Json(const std::string& in, const std::string& formatted, const std::string& err) {
    return "{\"CidStr\":\"" + in + "\",\"Formatted\":\"" + formatted + "\",\"ErrorMsg\":\"" + err +
           "\"}\n";
  }
  Cid raw, pb512;
};

TEST_F(CidCommandsTest, FormatConvertsAndReportsEachCid) {
  const Cid v0 = platform::cid::Decode(kV0).value();
  struct Case {
    const char* name;
    std::string query;
    std::string in;
    std::string formatted;
    std::string err;
  } cases[] = {
      {"default format keeps the text", "", kV0, kV0, ""},
      {"prefix of version 0", "&f=%25P", kV0, "cidv0-protobuf-sha2-256-32", ""},
      {"to version 1 in base58btc", "&v=1&b=base58btc", kV0, v0.ToV1().StringOfBase(mf::Multibase::kBase58BTC).value(), ""},
      {"back to version 0", "&v=0", v0.ToV1().String(), kV0, ""},
      {"version 0 of a raw CID", "&v=0", raw.String(), "", "can't convert non-protobuf nodes to cidv0"},
      {"version 0 of another hash", "&v=0", pb512.String(), "", "invalid hash for cidv0 19-64"},
      {"version 0 only in base58btc", "&b=f", kV0, "", "invalid base encoding"},
      {"not a CID", "", "x", "", "cid too short"},
      {"new codec", "&codec=raw", v0.ToV1().String(), Cid::NewV1(mf::kCodecRaw, v0.Hash()).value().String(), ""},
      {"base by its code", "&b=b&v=1", kV0, v0.ToV1().String(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Api("cid/format?arg=" + c.in + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json(c.in, c.formatted, c.err));
  }
  EXPECT_EQ(Api("cid/base32?arg=" + kV0).body, Json(kV0, v0.ToV1().String(), ""));
  EXPECT_EQ(v0.ToV1().String().substr(0, 4), "bafy");
}

TEST_F(CidCommandsTest, FormatDirectives) {
  const std::string v1 = "01551220" + kAbcDigest;
  struct Case {
    std::string f;
    std::string want;
  } cases[] = {
      {"%%", "%"},       {"%b", "base16"},           {"%B", "f"},
      {"%v", "cidv1"},   {"%V", "1"},                {"%c", "raw"},
      {"%C", "85"},      {"%h", "sha2-256"},         {"%H", "18"},
      {"%L", "32"},      {"%m", "f1220" + kAbcDigest}, {"%M", "1220" + kAbcDigest},
      {"%d", "f" + kAbcDigest}, {"%D", kAbcDigest},  {"%s", "f" + v1},
      {"%S", v1},        {"%P", "cidv1-raw-sha2-256-32"},
      {"<%s> %L", "<f" + v1 + "> 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    std::optional<FormatStringError> fmtErr;
    auto out = FormatCid(c.f, mf::Multibase::kBase16, raw, fmtErr);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(fmtErr.has_value());
    EXPECT_EQ(*out, c.want);
  }
  const Cid v0 = platform::cid::Decode(kV0).value();
  std::optional<FormatStringError> e;
  EXPECT_EQ(FormatCid("%c %S", mf::Multibase::kBase58BTC, v0, e).value(), "protobuf " + kV0);
  EXPECT_EQ(FormatCid("%c", mf::Multibase::kBase32, Cid::NewV1(mf::kCodecLibp2pKey, v0.Hash()).value(), e).value(),
            "codec?114");
}

TEST_F(CidCommandsTest, FormatRefusesBadOptionsBeforeAnyResult) {
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"&f=abc", "invalid format string: abc"},
      {"&codec=foo", "unknown IPLD codec: foo"},
      {"&codec=dag-pb", "unknown IPLD codec: dag-pb"},
      {"&v=0&codec=raw", "cannot convert to CIDv0 with any codec other than DagPB"},
      {"&v=2", "invalid cid version: 2"},
      {"&b=nope", "Unsupported multibase encoding: nope"},
      {"&f=%25x", "unrecognized specifier in format string: %x"},
      {"&f=%25s%25", "premature end of format string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Api("cid/format?arg=" + kV0 + "&arg=" + kV0 + c.query);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"Message\":\"" + c.message + "\",\"Code\":0,\"Type\":\"error\"}\n");
  }
  // A format fault met after earlier results ends the stream there.
  auto late = Api("cid/format?arg=x&arg=" + kV0 + "&f=%25x");
  EXPECT_EQ(late.body, Json("x", "", "cid too short"));
  EXPECT_EQ(late.streamError, "unrecognized specifier in format string: %x");
}

TEST_F(CidCommandsTest, ConsoleWritesFailuresToTheErrorStream) {
  auto r = Cli({"cid", "format", "-v", "0", raw.String(), kV0});
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.out, kV0 + "\n");
  EXPECT_NE(r.err.find(raw.String() + ": can't convert non-protobuf nodes to cidv0\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("errors while displaying some entries"), std::string::npos) << r.err;
}

TEST_F(CidCommandsTest, StandardInputGivesOneCidPerLine) {
  // Blanks around the later lines are trimmed; an empty line is an entry of its own.
  auto r = Cli({"cid", "base32"}, kV0 + "\r\n\n  " + raw.String() + " ");
  ASSERT_FALSE(r.result.has_value());
  const Cid v0 = platform::cid::Decode(kV0).value();
  EXPECT_EQ(r.out, v0.ToV1().String() + "\n" + raw.String() + "\n");
  EXPECT_NE(r.err.find(": cid too short\n"), std::string::npos) << r.err;
}

TEST_F(CidCommandsTest, Listings) {
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  };
  auto bases = lines(Api("cid/bases?prefix=true&numeric=true&encoding=text").body);
  ASSERT_EQ(bases.size(), 18u);
  EXPECT_EQ(bases[0], "      0  identity");
  EXPECT_EQ(bases[1], "0    48  base2");
  EXPECT_EQ(bases[2], "b    98  base32");
  EXPECT_EQ(bases[3], "B    66  base32upper");
  EXPECT_EQ(bases.back(), "Z    90  base58flickr");
  EXPECT_EQ(lines(Api("cid/bases?encoding=text").body)[2], "base32");
  EXPECT_EQ(lines(Api("cid/bases?prefix=true&encoding=text").body)[2], "b  base32");

  auto codecs = lines(Api("cid/codecs?numeric=true&encoding=text").body);
  ASSERT_EQ(codecs.size(), 21u);
  EXPECT_EQ(codecs.front(), "   85  raw");
  EXPECT_EQ(codecs.back(), "  241  dash-tx");
  EXPECT_EQ(Api("cid/codecs").body.substr(0, 26), "[{\"Code\":85,\"Name\":\"raw\"},");

  auto hashes = lines(Api("cid/hashes?encoding=text").body);
  ASSERT_EQ(hashes.size(), 72u);
  EXPECT_EQ(hashes.front(), "identity");
  EXPECT_EQ(hashes.back(), "blake2s-256");
  for (const char* absent : {"md5", "murmur3-128", "shake-128", "x11", "blake2b-152", "sha3"}) {
    EXPECT_EQ(std::find(hashes.begin(), hashes.end(), absent), hashes.end()) << absent;
  }
}

}  // namespace
}  // namespace ipfs::core::commands
