#include "client/workers/background.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/chain/bridge.h"
#include "client/chain/search.h"
#include "client/core/globals.h"
#include "client/ipfs/api/api_client.h"
#include "client/util/plog/plog.h"
#include "ipfs/httpapi/api.h"
#include "ipfs/httpapi/views.h"
#include "platform/concurrency/select.h"

namespace client::workers {

namespace cc = platform::concurrency;
namespace fs = std::filesystem;

namespace {

bool MayPin() { return core::StartMint.load() && !core::IsRepoPathChange.load(); }

// Waits `d` or until `ctx` ends; false when it ended.
bool Sleep(const cc::Context& ctx, std::chrono::steady_clock::duration d) {
  bool ended = false;
  cc::Select().Done(ctx, [&] { ended = true; }).Timeout(d).Run();
  return !ended;
}

}  // namespace

std::vector<std::string> PinRound(const PinOptions& o, const cc::Context& ctx) {
  std::vector<std::string> pinned;
  if (!MayPin() || !o.ipfs || !o.bridge) return pinned;
  auto top = chain::QueryTopCopyrightList(*o.bridge, o.count);
  if (!top) {
    o.logger->Warn("top copyright list", {{"err", top.error().Text()}});
    return pinned;
  }
  for (const auto& r : *top) {
    if (ctx.Err() || !MayPin()) break;
    if (r.datahash.empty()) continue;
    auto stat = o.ipfs->RepoStatus();
    if (!stat) {
      o.logger->Warn("repo stat", {{"err", stat.error().Text()}});
      break;
    }
    const int64_t limit = core::NowRepoLimit.load();
    if (static_cast<int64_t>(std::min<uint64_t>(stat->RepoSize, INT64_MAX)) >= limit) break;
    auto [pctx, cancel] = cc::WithTimeout(ctx, o.pin_limit);
    auto r2 = o.ipfs->Http().Pin().Add(pctx, ::ipfs::httpapi::NewPath(r.datahash), true);
    cancel();
    if (!r2) {
      o.logger->Warn("auto pin", {{"hash", r.datahash}, {"err", r2.error().Text()}});
      continue;
    }
    pinned.push_back(r.datahash);
  }
  return pinned;
}

void AutoPinner::Start() {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cancel_ = cancel;
  thread_ = cc::Thread("auto-pin", [this, ctx = ctx] {
    while (Sleep(ctx, o_.period)) (void)PinRound(o_, ctx);
  });
}

void AutoPinner::Stop() {
  if (cancel_) cancel_();
  thread_.Join();
}

std::vector<BookEntry> MergeBook(const std::vector<ipfs::api::SwarmPeer>& peers, const std::vector<BookEntry>& saved,
                                 size_t max) {
  std::vector<BookEntry> out;
  std::set<std::string> seen;
  for (const auto& p : peers) {
    if (out.size() >= max) break;
    if (p.Peer.empty() || p.Addr.empty() || !seen.insert(p.Peer).second) continue;
    out.push_back(BookEntry{p.Peer, p.Addr, p.Addr + "/p2p/" + p.Peer});
  }
  for (const auto& e : saved) {
    if (out.size() >= max) break;
    if (e.peer_id.empty() || !seen.insert(e.peer_id).second) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<BookEntry> ReadBook(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  std::vector<BookEntry> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    BookEntry b{text("peer_id"), text("address"), text("link")};
    if (!b.peer_id.empty()) out.push_back(std::move(b));
  }
  return out;
}

platform::Result<void> WriteBook(const std::string& path, const std::vector<BookEntry>& entries) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : entries) j.push_back({{"peer_id", e.peer_id}, {"address", e.address}, {"link", e.link}});
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump();
    out.flush();
    if (!out) return platform::Err("write " + tmp + ": failed");
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return platform::Err("rename " + tmp + ": " + ec.message());
  return {};
}

platform::Result<void> BookRound(const BookOptions& o) {
  if (!o.ipfs) return platform::Err("ipfs node not started");
  auto peers = o.ipfs->Peers();
  if (!peers) return std::unexpected(peers.error());
  return WriteBook(o.path, MergeBook(*peers, ReadBook(o.path)));
}

void AddressBook::Start() {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cancel_ = cancel;
  thread_ = cc::Thread("address-book", [this, ctx = ctx] {
    while (Sleep(ctx, o_.period)) {
      if (auto r = BookRound(o_); !r) o_.logger->Warn("address book", {{"err", r.error().Text()}});
    }
  });
}

void AddressBook::Stop() {
  if (cancel_) cancel_();
  thread_.Join();
}

}  // namespace client::workers
