#include "ipfs/core/commands/id.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

class IdCommand : public ::testing::Test {
 protected:
  testing::Outcome run(std::vector<std::string> words) { return testing::RunLine(*Root(), words, f.env); }
  testing::RepoFixture f;
};

TEST_F(IdCommand, SelfOfflineAndRefusals) {
  auto self = run({"id", "--enc=json"});
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_EQ(self.out.rfind("{\"ID\":\"" + f.conf.Identity.PeerID + "\",\"PublicKey\":\"", 0), 0u) << self.out;
  EXPECT_NE(self.out.find("\"Addresses\":null,"), std::string::npos);
  EXPECT_NE(self.out.find("\"ProtocolVersion\":\"ipfs/0.1.0\""), std::string::npos);
  // Naming the node itself is the same, also offline.
  EXPECT_EQ(run({"id", f.conf.Identity.PeerID, "--enc=json"}).out, self.out);

  auto text = run({"id"});
  EXPECT_EQ(text.out.rfind("{\n\t\"ID\": \"", 0), 0u) << text.out;
  EXPECT_EQ(text.out.substr(text.out.size() - 3), "}\n\n");
  EXPECT_NE(text.out.find("\n\t\"Addresses\": null,\n"), std::string::npos);

  EXPECT_EQ(run({"id", "-f", "<id>\\n"}).out, f.conf.Identity.PeerID + "\n");
  EXPECT_EQ(run({"id", "--format=<pver>\\t<addrs>"}).out, "ipfs/0.1.0\t");
  EXPECT_EQ(run({"id", "-f", "plain"}).out, "plain");

  EXPECT_EQ(run({"id", "not-a-peer"}).error(), "invalid peer id");
  auto other = run({"id", "QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ"});
  EXPECT_EQ(other.error(), "'ipfs id' currently cannot query information on remote");
}

TEST(IdText, AddressesOnLinesAndHtmlEscapedJson) {
  IdOutput out{"Qm", "k", {"/a", "/b", "/c"}, "<agent&>", "p"};
  const std::string f = "<addrs>";
  EXPECT_EQ(idText(out, &f), "/a\n/b\n/c");
  EXPECT_NE(idText(out, nullptr).find("\"\\u003cagent\\u0026\\u003e\""), std::string::npos);
}

}  // namespace
}  // namespace ipfs::core::commands
