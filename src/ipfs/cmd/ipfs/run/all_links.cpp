#include "ipfs/cmd/ipfs/run/all_links.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>

#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmds/request.h"

namespace ipfs::cmd::ipfs_run {

using platform::Err;
using platform::Result;

namespace {

std::mutex& allMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, LinkMap>& allLinks() {
  static std::map<std::string, LinkMap> m;
  return m;
}

// The node named by a CID text or an "/ipfs/" path through named links.
Result<std::shared_ptr<platform::ipld::Node>> resolve(const platform::concurrency::Context& ctx,
                                                      core::node::IpfsNode& node,
                                                      const std::string& text) {
  std::vector<std::string> parts;
  std::string rest = text;
  if (rest.rfind("/ipfs/", 0) == 0) rest = rest.substr(6);
  size_t start = 0;
  while (start <= rest.size()) {
    auto slash = rest.find('/', start);
    std::string p = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!p.empty()) parts.push_back(p);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return Err("invalid path \"" + text + "\"");
  auto c = platform::cid::Decode(parts[0]);
  if (!c) return std::unexpected(c.error());
  auto cur = node.DAG->Get(ctx, *c);
  if (!cur) return cur;
  std::vector<std::string> names(parts.begin() + 1, parts.end());
  while (!names.empty()) {
    auto l = (*cur)->ResolveLink(names);
    if (!l) return std::unexpected(l.error());
    cur = node.DAG->Get(ctx, l->link.Cid);
    if (!cur) return cur;
    names = l->rest;
  }
  return cur;
}

}  // namespace

void AnalyseCid(const platform::concurrency::Context& ctx, core::node::IpfsNode& node,
                const std::string& hash, LinkMap& out, std::set<std::string>& visited,
                const core::commands::cmdenv::CidEncoder& enc) {
  if (!visited.insert(hash).second) return;
  auto n = resolve(ctx, node, hash);
  if (!n) return;
  for (const auto& l : (*n)->Links()) {
    const std::string h = enc.Encode(l.Cid);
    out[h] = Link{l.Name, h, l.Size};
    AnalyseCid(ctx, node, h, out, visited, enc);
  }
}

std::optional<LinkMap> AllLinks(const std::string& root) {
  std::lock_guard l(allMu());
  auto it = allLinks().find(root);
  if (it == allLinks().end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<cmds::Command> allLinksCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Output the links pointed to by the specified object.";
  c->Helptext.ShortDescription =
      "\n'ipfs object links' is a plumbing command for retrieving the links from\n"
      "a DAG node. It outputs to stdout, and <key> is a base58 encoded\n"
      "multihash.\n";
  c->Arguments = {cmds::StringArg(
      "key", true, false, "Key of the object to retrieve, in base58-encoded multihash format.")};
  c->Options = {cmds::BoolOption({"headers", "v", "Print table headers (Hash, Size, Name)."})};
  c->External = true;
  c->Run = [c = c.get()](cmds::Request& req, cmds::ResponseEmitter&,
                         const cmds::Environment& env) -> Result<void> {
    auto cctx = ContextOf(env);
    if (!cctx) return std::unexpected(cctx.error());
    // An unknown base fails the command before anything is walked.
    auto enc = core::commands::cmdenv::getCidBase(req, false);
    if (!enc) return std::unexpected(enc.error());
    auto node = (*cctx)->ConstructNode();
    if (!node) return std::unexpected(node.error());
    // A node built for this command alone (no daemon runs) is closed with it.
    struct Closer {
      std::shared_ptr<core::node::IpfsNode> n;
      ~Closer() {
        if (!n->IsDaemon) (void)n->Close();
      }
    } closer{*node};
    const std::string root = req.Arguments.empty() ? "" : req.Arguments[0];
    LinkMap links;
    std::set<std::string> visited;
    AnalyseCid(req.Context, **node, root, links, visited, *enc);
    {
      std::lock_guard l(allMu());
      allLinks().clear();
      allLinks()[root] = links;
    }
    char slot[32] = "<nil>";
    if (req.Root && req.Root->Event) {
      std::snprintf(slot, sizeof slot, "%p", static_cast<const void*>(req.Root->Event.get()));
    }
    std::cout << "req.Root.Event " << slot << "\n";
    std::cout.flush();
    if (c->Event) *c->Event = std::move(links);
    return {};
  };
  return c;
}

}  // namespace ipfs::cmd::ipfs_run
