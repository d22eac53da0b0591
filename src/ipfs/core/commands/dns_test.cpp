#include "ipfs/core/commands/dns.h"

#include <gtest/gtest.h>

#include <map>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

using testing::RunLine;

const std::string kCid = "QmRzTuh2Lpuz7Gr39stNr6mTFdqAghsZec1JoUnfySUzcy";

// TXT records served by a stub in place of the system's look-up.
cmds::Command treeWith(std::map<std::string, std::vector<std::string>> records) {
  cmds::Command root;
  root.Options = Root()->Options;
  root.Subcommands["dns"] = DNSCmd([records](const std::string& fqdn)
                                       -> platform::Result<std::vector<std::string>> {
    auto it = records.find(fqdn);
    if (it == records.end()) return platform::Err("no such host");
    return it->second;
  });
  return root;
}

TEST(DNS, FollowsLinksAsAskedAndAppendsTheRestOfThePath) {
  auto root = treeWith({
      {"_dnslink.ipfs.io.", {"dnslink=/ipfs/" + kCid}},
      {"ipfs.io.", {"unrelated"}},
      {"_dnslink.recursive.ipfs.io.", {"dnslink=/ipns/ipfs.io"}},
      {"_dnslink.key.ipfs.io.", {"dnslink=/ipns/QmKey"}},
  });
  struct Case {
    std::vector<std::string> words;
    std::string out, err;
  } cases[] = {
      {{"dns", "ipfs.io"}, "/ipfs/" + kCid + "\n", ""},
      {{"dns", "--recursive=false", "ipfs.io"}, "/ipfs/" + kCid + "\n", ""},
      {{"dns", "ipfs.io/a/b"}, "/ipfs/" + kCid + "/a/b\n", ""},
      {{"dns", "recursive.ipfs.io"}, "/ipfs/" + kCid + "\n", ""},
      {{"dns", "-r=false", "recursive.ipfs.io"}, "/ipns/ipfs.io\n", ""},
      {{"dns", "key.ipfs.io"}, "", "not a valid domain name"},
      {{"dns", "-r=false", "key.ipfs.io"}, "/ipns/QmKey\n", ""},
      {{"dns", "nothing.ipfs.io"}, "", "could not resolve name"},
      {{"dns", "not a domain"}, "", "not a valid domain name"},
  };
  for (const auto& c : cases) {
    auto o = RunLine(root, c.words);
    EXPECT_EQ(o.out, c.out) << c.words.back();
    EXPECT_EQ(o.error(), c.err) << c.words.back();
  }
}

TEST(DNS, OfferedByTheReadOnlyTreeAsTheSameRecord) {
  EXPECT_EQ(RootRO()->Subcommands.at("dns"), Root()->Subcommands.at("dns"));
}

}  // namespace
}  // namespace ipfs::core::commands
