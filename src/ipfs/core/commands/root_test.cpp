#include "ipfs/core/commands/root.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipfs/core/commands/commands.h"

namespace ipfs::core::commands {
namespace {

// Where a path of the full tree appears in the read-only one.
enum ReadOnly { kNone, kBare, kSame, kListing, kCopy };

struct PathRow {
  const char* path;
  const char* tagline;
  ReadOnly ro;
};

// Every command path of the full tree with its tagline.
const PathRow kPaths[] = {
    {"add", "Add a file or directory to ipfs.", kNone},
    {"bitswap", "Interact with the bitswap agent.", kNone},
    {"bitswap ledger", "Show the current ledger for a peer.", kNone},
    {"bitswap reprovide", "Trigger reprovider.", kNone},
    {"bitswap stat", "Show some diagnostic information on the bitswap agent.", kNone},
    {"bitswap wantlist", "Show blocks currently on the wantlist.", kNone},
    {"block", "Interact with raw IPFS blocks.", kBare},
    {"block get", "Get a raw IPFS block.", kSame},
    {"block put", "Store input as an IPFS block.", kNone},
    {"block rm", "Remove IPFS block(s).", kNone},
    {"block stat", "Print information of a raw IPFS block.", kSame},
    {"bootstrap", "Show or edit the list of bootstrap peers.", kNone},
    {"bootstrap add", "Add peers to the bootstrap list.", kNone},
    {"bootstrap add default", "Add default peers to the bootstrap list.", kNone},
    {"bootstrap list", "Show peers in the bootstrap list.", kNone},
    {"bootstrap rm", "Remove peers from the bootstrap list.", kNone},
    {"bootstrap rm all", "Remove all peers from the bootstrap list.", kNone},
    {"cat", "Show IPFS object data.", kSame},
    {"cid", "Convert and discover properties of CIDs", kNone},
    {"cid base32", "Convert CIDs to Base32 CID version 1.", kNone},
    {"cid bases", "List available multibase encodings.", kNone},
    {"cid codecs", "List available CID codecs.", kNone},
    {"cid format", "Format and convert a CID in various useful ways.", kNone},
    {"cid hashes", "List available multihashes.", kNone},
    {"commands", "List all available commands.", kListing},
    {"config", "Get and set ipfs config values.", kNone},
    {"config edit", "Open the config file for editing in $EDITOR.", kNone},
    {"config profile", "Apply profiles to config.", kNone},
    {"config profile apply", "Apply profile to config.", kNone},
    {"config replace", "Replace the config with <file>.", kNone},
    {"config show", "Output config file contents.", kNone},
    {"dag", "Interact with ipld dag objects.", kBare},
    {"dag get", "Get a dag node from ipfs.", kSame},
    {"dag put", "Add a dag node to ipfs.", kNone},
    {"dag resolve", "Resolve ipld block", kSame},
    {"dht", "Issue commands directly through the DHT.", kNone},
    {"dht findpeer", "Find the multiaddresses associated with a Peer ID.", kNone},
    {"dht findprovs", "Find peers that can provide a specific value, given a key.", kNone},
    {"dht get", "Given a key, query the routing system for its best value.", kNone},
    {"dht provide", "Announce to the network that you are providing given values.", kNone},
    {"dht put", "Write a key/value pair to the routing system.", kNone},
    {"dht query", "Find the closest Peer IDs to a given Peer ID by querying the DHT.", kNone},
    {"diag", "Generate diagnostic reports.", kNone},
    {"diag cmds", "List commands run on this IPFS node.", kNone},
    {"diag cmds clear", "Clear inactive requests from the log.", kNone},
    {"diag cmds set-time", "Set how long to keep inactive requests in the log.", kNone},
    {"diag sys", "Print system diagnostic information.", kNone},
    {"dns", "Resolve DNS links.", kSame},
    {"file", "Interact with IPFS objects representing Unix filesystems.", kNone},
    {"file ls", "List directory contents for Unix filesystem objects.", kNone},
    {"files", "Interact with unixfs files.", kNone},
    {"files chcid", "Change the cid version or hash function of the root node of a given path.", kNone},
    {"files cp", "Copy files into mfs.", kNone},
    {"files flush", "Flush a given path's data to disk.", kNone},
    {"files ls", "List directories in the local mutable namespace.", kNone},
    {"files mkdir", "Make directories.", kNone},
    {"files mv", "Move files.", kNone},
    {"files read", "Read a file in a given mfs.", kNone},
    {"files rm", "Remove a file.", kNone},
    {"files stat", "Display file status.", kNone},
    {"files write", "Write to a mutable file in a given filesystem.", kNone},
    {"filestore", "Interact with filestore objects.", kNone},
    {"filestore dups", "List blocks that are both in the filestore and standard block storage.", kNone},
    {"filestore ls", "List objects in filestore.", kNone},
    {"filestore verify", "Verify objects in filestore.", kNone},
    {"get", "Download IPFS objects.", kSame},
    {"id", "Show ipfs node id info.", kNone},
    {"key", "Create and list IPNS name keypairs", kNone},
    {"key gen", "Create a new keypair", kNone},
    {"key list", "List all local keypairs", kNone},
    {"key rename", "Rename a keypair", kNone},
    {"key rm", "Remove a keypair", kNone},
    {"log", "Interact with the daemon log output.", kNone},
    {"log level", "Change the logging level.", kNone},
    {"log ls", "List the logging subsystems.", kNone},
    {"log tail", "Read the event log.", kNone},
    {"ls", "List directory contents for Unix filesystem objects.", kSame},
    {"mount", "Not yet implemented on Windows.", kNone},
    {"name", "Publish and resolve IPNS names.", kBare},
    {"name publish", "Publish IPNS names.", kNone},
    {"name pubsub", "IPNS pubsub management", kNone},
    {"name pubsub cancel", "Cancel a name subscription", kNone},
    {"name pubsub state", "Query the state of IPNS pubsub", kNone},
    {"name pubsub subs", "Show current name subscriptions", kNone},
    {"name resolve", "Resolve IPNS names.", kSame},
    {"object", "Interact with IPFS objects.", kBare},
    {"object data", "Output the raw bytes of an IPFS object.", kSame},
    {"object diff", "Display the diff between two ipfs objects.", kNone},
    {"object get", "Get and serialize the DAG node named by <key>.", kSame},
    {"object links", "Output the links pointed to by the specified object.", kSame},
    {"object new", "Create a new object from an ipfs template.", kNone},
    {"object patch", "Create a new merkledag object based on an existing one.", kNone},
    {"object patch add-link", "Add a link to a given object.", kNone},
    {"object patch append-data", "Append data to the data segment of a dag node.", kNone},
    {"object patch rm-link", "Remove a link from a given object.", kNone},
    {"object patch set-data", "Set the data field of an IPFS object.", kNone},
    {"object put", "Store input as a DAG object, print its key.", kNone},
    {"object stat", "Get stats for the DAG node named by <key>.", kSame},
    {"p2p", "Libp2p stream mounting.", kNone},
    {"p2p close", "Stop listening for new connections to forward.", kNone},
    {"p2p forward", "Forward connections to libp2p service", kNone},
    {"p2p listen", "Create libp2p service", kNone},
    {"p2p ls", "List active p2p listeners.", kNone},
    {"p2p stream", "P2P stream management.", kNone},
    {"p2p stream close", "Close active p2p stream.", kNone},
    {"p2p stream ls", "List active p2p streams.", kNone},
    {"pin", "Pin (and unpin) objects to local storage.", kNone},
    {"pin add", "Pin objects to local storage.", kNone},
    {"pin ls", "List objects pinned to local storage.", kNone},
    {"pin rm", "Remove pinned objects from local storage.", kNone},
    {"pin update", "Update a recursive pin", kNone},
    {"pin verify", "Verify that recursive pins are complete.", kNone},
    {"ping", "Send echo request packets to IPFS hosts.", kNone},
    {"pubsub", "An experimental publish-subscribe system on ipfs.", kNone},
    {"pubsub ls", "List subscribed topics by name.", kNone},
    {"pubsub peers", "List peers we are currently pubsubbing with.", kNone},
    {"pubsub pub", "Publish a message to a given pubsub topic.", kNone},
    {"pubsub sub", "Subscribe to messages on a given topic.", kNone},
    {"refs", "List links (references) from an object.", kCopy},
    {"refs local", "List all local references.", kNone},
    {"repo", "Manipulate the IPFS repo.", kNone},
    {"repo fsck", "Remove repo lockfiles.", kNone},
    {"repo gc", "Perform a garbage collection sweep on the repo.", kNone},
    {"repo stat", "Get stats for the currently used repo.", kNone},
    {"repo verify", "Verify all blocks in repo are not corrupted.", kNone},
    {"repo version", "Show the repo version.", kNone},
    {"resolve", "Resolve the value of names to IPFS.", kSame},
    {"shutdown", "Shut down the ipfs daemon", kNone},
    {"stats", "Query IPFS statistics.", kNone},
    {"stats bitswap", "Show some diagnostic information on the bitswap agent.", kNone},
    {"stats bw", "Print ipfs bandwidth information.", kNone},
    {"stats repo", "Get stats for the currently used repo.", kNone},
    {"swarm", "Interact with the swarm.", kNone},
    {"swarm addrs", "List known addresses. Useful for debugging.", kNone},
    {"swarm addrs listen", "List interface listening addresses.", kNone},
    {"swarm addrs local", "List local addresses.", kNone},
    {"swarm connect", "Open connection to a given address.", kNone},
    {"swarm disconnect", "Close connection to a given address.", kNone},
    {"swarm filters", "Manipulate address filters.", kNone},
    {"swarm filters add", "Add an address filter.", kNone},
    {"swarm filters rm", "Remove an address filter.", kNone},
    {"swarm peers", "List peers with open connections.", kNone},
    {"tar", "Utility functions for tar files in ipfs.", kNone},
    {"tar add", "Import a tar file into ipfs.", kNone},
    {"tar cat", "Export a tar file from IPFS.", kNone},
    {"update", "", kNone},
    {"urlstore", "Interact with urlstore.", kNone},
    {"urlstore add", "Add URL via urlstore.", kNone},
    {"version", "Show ipfs version information.", kCopy},
    {"version deps", "Shows information about dependencies used for build", kNone},
};

std::map<std::string, const PathRow*> table() {
  std::map<std::string, const PathRow*> m;
  for (const auto& r : kPaths) m[r.path] = &r;
  return m;
}

// Every path below `root` (without the root itself), words joined by " ".
std::map<std::string, const cmds::Command*> built(const cmds::Command& root) {
  std::map<std::string, const cmds::Command*> out;
  std::function<void(const cmds::Command&, const std::string&)> walk =
      [&](const cmds::Command& c, const std::string& prefix) {
        for (const auto& [name, sub] : c.Subcommands) {
          ASSERT_NE(sub, nullptr) << prefix << name;
          const std::string p = prefix.empty() ? name : prefix + " " + name;
          out[p] = sub.get();
          walk(*sub, p);
        }
      };
  walk(root, "");
  return out;
}

// The groups this tree attaches so far; each must be complete.
const std::set<std::string> kAttachedGroups = {
    "bootstrap", "commands", "config", "diag", "dns",      "id",       "key",
    "log",       "mount",    "name",   "resolve", "shutdown", "update", "version"};

TEST(Root, EveryBuiltPathIsListedWithItsTagline) {
  const auto t = table();
  for (const auto& [path, cmd] : built(*Root())) {
    auto it = t.find(path);
    ASSERT_NE(it, t.end()) << "unlisted path: " << path;
    EXPECT_EQ(cmd->Helptext.Tagline, it->second->tagline) << path;
  }
}

TEST(Root, EveryPathOfTheAttachedGroupsExists) {
  const auto paths = built(*Root());
  for (const auto& r : kPaths) {
    const std::string p = r.path;
    if (!kAttachedGroups.contains(p.substr(0, p.find(' ')))) continue;
    EXPECT_TRUE(paths.contains(p)) << "missing path: " << p;
  }
}

TEST(Root, AllOneHundredFiftyPathsExist) {
  const auto paths = built(*Root());
  for (const auto& r : kPaths) EXPECT_TRUE(paths.contains(r.path)) << "missing path: " << r.path;
  EXPECT_EQ(paths.size(), std::size(kPaths));
}

TEST(Root, GlobalOptionsInHelpOrder) {
  const std::vector<std::vector<std::string>> want = {
      {"config", "c"}, {"debug", "D"},  {"help"},     {"h"},
      {"local", "L"},  {"offline"},     {"api"},      {"cid-base"},
      {"upgrade-cidv0-in-output"},      {"encoding", "enc"},
      {"stream-channels"},              {"timeout"}};
  const auto& opts = Root()->Options;
  ASSERT_EQ(opts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(opts[i].Names(), want[i]) << i;
  EXPECT_EQ(opts[9], cmds::OptionEncodingType());
  EXPECT_EQ(opts[9].Default().Text(), "text");
  EXPECT_EQ(Root()->Helptext.Tagline, "Global p2p merkle-dag filesystem.");
  EXPECT_FALSE(Root()->Run);
}

TEST(Root, ReadOnlyRootSharesOptionsAndRecordsButNotTheSubcommands) {
  const auto ro = RootRO();
  EXPECT_EQ(ro->Helptext.Tagline, Root()->Helptext.Tagline);
  ASSERT_EQ(ro->Options.size(), Root()->Options.size());
  for (size_t i = 0; i < ro->Options.size(); ++i) EXPECT_EQ(ro->Options[i], Root()->Options[i]);

  const auto full = built(*Root());
  const auto t = table();
  for (const auto& [path, cmd] : built(*ro)) {
    auto it = t.find(path);
    ASSERT_NE(it, t.end()) << "unlisted read-only path: " << path;
    switch (it->second->ro) {
      case kNone:
        ADD_FAILURE() << "not a read-only path: " << path;
        break;
      case kSame:
        EXPECT_EQ(cmd, full.at(path)) << "not the full tree's record: " << path;
        break;
      case kBare:
        EXPECT_FALSE(cmd->Run) << path;
        EXPECT_TRUE(cmd->Options.empty()) << path;
        EXPECT_TRUE(cmd->Helptext.Tagline.empty()) << path;
        break;
      case kCopy:
        EXPECT_NE(cmd, full.at(path)) << path;
        EXPECT_TRUE(cmd->Subcommands.empty()) << path;
        EXPECT_EQ(cmd->Helptext.Tagline, full.at(path)->Helptext.Tagline) << path;
        break;
      case kListing:
        EXPECT_EQ(cmd, CommandsDaemonROCmd().get());
        break;
    }
  }
  // Of the attached groups, these are offered read-only.
  for (const char* p : {"commands", "dns", "version"}) EXPECT_TRUE(ro->Subcommands.contains(p)) << p;
  EXPECT_FALSE(ro->Subcommands.contains("log"));
  EXPECT_FALSE(ro->Subcommands.at("version")->Subcommands.contains("deps"));
  EXPECT_TRUE(Root()->Subcommands.at("version")->Subcommands.contains("deps"));
}

TEST(Root, ListingsWalkTheirOwnRoot) {
  const auto lines = [](const cmds::Command& root) {
    return cmdPathStrings(cmd2outputCmd("ipfs", root), false);
  };
  auto full = lines(*Root());
  auto ro = lines(*RootRO());
  EXPECT_EQ(full.size(), built(*Root()).size() + 1);
  EXPECT_EQ(ro.size(), built(*RootRO()).size() + 1);
  EXPECT_NE(std::find(full.begin(), full.end(), "ipfs version deps"), full.end());
  EXPECT_EQ(std::find(ro.begin(), ro.end(), "ipfs version deps"), ro.end());
}

}  // namespace
}  // namespace ipfs::core::commands
