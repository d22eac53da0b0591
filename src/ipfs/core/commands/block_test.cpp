#include "ipfs/core/commands/block.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"
#include "ipfs/core/commands/pin.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::commands {
namespace {

namespace mf = platform::multiformats;
using testing::ContentCommandsTest;

class BlockCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"block", BlockCmd()}, {"pin", PinCmd()}};
  }
  // The CID of a one-file put, decoded from the text reply.
  Cid PutCid(const std::string& query, const std::string& data) {
    auto r = Api("block/put?encoding=text" + query, {data});
    EXPECT_EQ(r.status, 200) << r.body;
    auto c = platform::cid::Decode(r.body.substr(0, r.body.find('\n')));
    EXPECT_TRUE(c.has_value()) << r.body;
    return c ? *c : Cid();
  }
};

TEST_F(BlockCommandsTest, PutChoosesVersionCodecAndHashFromTheOptions) {
  struct Case {
    const char* name;
    std::string query;
    uint64_t version;
    uint64_t codec;
    uint64_t mhtype;
    int digest;
  } cases[] = {
      {"defaults", "", 0, mf::kCodecDagProtobuf, mf::kSha2_256, 32},
      {"sha2-512", "&mhtype=sha2-512", 1, mf::kCodecDagProtobuf, mf::kSha2_512, 64},
      {"raw", "&format=raw", 1, mf::kCodecRaw, mf::kSha2_256, 32},
      {"short sha2-256", "&mhlen=20", 1, mf::kCodecDagProtobuf, mf::kSha2_256, 20},
      {"blake2s-160", "&mhtype=blake2s-160&format=raw", 1, mf::kCodecRaw, mf::kBlake2sMin + 19, 20},
      {"keccak-256", "&mhtype=keccak-256", 1, mf::kCodecDagProtobuf, mf::kKeccak256, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cid cid = PutCid(c.query, "block data");
    EXPECT_EQ(cid.Version(), c.version);
    EXPECT_EQ(cid.Codec(), c.codec);
    auto mh = mf::DecodeMultihash(cid.Hash());
    ASSERT_TRUE(mh.has_value());
    EXPECT_EQ(mh->code, c.mhtype);
    EXPECT_EQ(mh->length, c.digest);
    EXPECT_TRUE(nd->Blockstore->Has(cid).value());
  }
  EXPECT_EQ(PutCid("", "block data").String().substr(0, 2), "Qm");
}

TEST_F(BlockCommandsTest, PutRefusals) {
  struct Case {
    const char* name;
    std::string query;
    std::string message;
  } cases[] = {
      {"unknown hash", "&mhtype=foo", "unrecognized multihash function: foo"},
      {"weak hash", "&mhtype=md5", "potentially insecure hash functions not allowed"},
      {"short digest", "&mhlen=16", "hashes must be at 20 least bytes long"},
      {"v0 with another hash", "&format=v0&mhtype=sha2-512", "only sha2-255-32 is allowed with CIDv0"},
      {"unknown format", "&format=nope", "unrecognized format: nope"},
      {"digest too long", "&mhlen=40", "requested length was too large for digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Api("block/put?" + c.query, {"refused data"});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("\"Message\":\"" + c.message + "\""), std::string::npos) << r.body;
  }
  // An input larger than any block the network can exchange is refused after the limit was read.
  auto big = Api("block/put", {std::string(kMaxBlockSize + 1, 'x')});
  EXPECT_EQ(big.status, 500);
  EXPECT_NE(big.body.find("block too large: more than 4194304 bytes"), std::string::npos) << big.body;
  EXPECT_EQ(Api("block/put?encoding=text", {std::string(kMaxBlockSize, 'x')}).status, 200);
}

TEST_F(BlockCommandsTest, PutOfSeveralFilesAnswersEachInOrder) {
  auto r = Api("block/put?encoding=text", {"first", "second", "third"});
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.body.size();) {
    size_t nl = r.body.find('\n', at);
    lines.push_back(r.body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.body;
  EXPECT_EQ(lines[0], PutCid("", "first").String());
  EXPECT_EQ(lines[2], PutCid("", "third").String());
  auto json = Api("block/put?format=raw", {"abc"});
  EXPECT_EQ(json.body, "{\"Key\":\"" + PutCid("&format=raw", "abc").String() + "\",\"Size\":3}\n");
}

TEST_F(BlockCommandsTest, StatAndGet) {
  Cid c = PutCid("", "twelve bytes");
  EXPECT_EQ(Api("block/stat?arg=" + c.String() + "&encoding=text").body,
            "Key: " + c.String() + "\nSize: 12\n");
  // The request's CID base does not apply here.
  EXPECT_EQ(Api("block/stat?arg=" + c.String() + "&cid-base=base32").body,
            "{\"Key\":\"" + c.String() + "\",\"Size\":12}\n");
  EXPECT_EQ(Api("block/get?arg=" + c.String()).body, "twelve bytes");
  auto missing = Api("block/get?arg=" + PutObject(R"({"Data":"x"})").ToV1().String() + "x");
  EXPECT_NE(missing.status, 200);
}

TEST_F(BlockCommandsTest, RmReportsEachBlockAndGoesOn) {
  Cid pinned = PutCid("&format=raw", "pinned");
  ASSERT_EQ(Api("pin/add?arg=" + pinned.String()).status, 200);
  Cid loose = PutCid("&format=raw", "loose");
  Cid gone = PutCid("&format=raw", "gone");
  ASSERT_TRUE(nd->Blockstore->DeleteBlock(gone).has_value());

  auto r = Api("block/rm?arg=" + pinned.String() + "&arg=" + gone.String() + "&arg=" + loose.String());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"Hash\":\"" + pinned.String() + "\",\"Error\":\"pinned: recursive\"}\n"
                    "{\"Hash\":\"" + gone.String() + "\",\"Error\":\"blockstore: block not found\"}\n"
                    "{\"Hash\":\"" + loose.String() + "\"}\n");
  EXPECT_FALSE(nd->Blockstore->Has(loose).value());
  EXPECT_TRUE(nd->Blockstore->Has(pinned).value());
  EXPECT_EQ(Api("block/rm?arg=" + gone.String() + "&force=true").body,
            "{\"Hash\":\"" + gone.String() + "\"}\n");
  Cid quiet = PutCid("&format=raw", "quiet");
  EXPECT_EQ(Api("block/rm?arg=" + quiet.String() + "&quiet=true").body, "");

  Cid again = PutCid("&format=raw", "again");
  auto cli = Cli({"block", "rm", pinned.String(), again.String()});
  ASSERT_FALSE(cli.result.has_value());
  EXPECT_NE(cli.err.find("some blocks not removed"), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find("cannot remove " + pinned.String() + ": pinned: recursive\n"), std::string::npos)
      << cli.err;
  EXPECT_EQ(cli.out, "removed " + again.String() + "\n");
}

}  // namespace
}  // namespace ipfs::core::commands
