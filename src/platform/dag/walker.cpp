#include "platform/dag/walker.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

namespace platform::dag {

namespace {

// Nodes asked of the DAG service at once while a whole DAG is fetched.
constexpr size_t kFetchBatch = 32;

Result<std::shared_ptr<ipld::Node>> GetNamed(const concurrency::Context& ctx,
                                             blockstore::DAGService& ds, const cid::Cid& c) {
  auto n = ds.Get(ctx, c);
  if (!n) return Err(fmt::format("get {}: {}", c.String(), n.error().Text()));
  return n;
}

}  // namespace

const Error& ErrEndOfDag() {
  static const auto* e = new Error("end of dag");
  return *e;
}

Walker::Walker(std::shared_ptr<ipld::Node> root, std::shared_ptr<blockstore::DAGService> getter,
               concurrency::Context ctx)
    : root_(std::move(root)), getter_(std::move(getter)), ctx_(std::move(ctx)) {}

Result<std::shared_ptr<ipld::Node>> Walker::Get(const cid::Cid& c) {
  if (fetch_) return fetch_(ctx_, c);
  return getter_->Get(ctx_, c);
}

void Walker::ForEachUpcoming(const std::function<bool(const ipld::Link&)>& fn) const {
  if (!started_) return;
  for (auto f = path_.rbegin(); f != path_.rend(); ++f) {
    for (size_t i = f->next; i < f->links.size(); ++i) {
      if (!fn(f->links[i])) return;
    }
  }
}

void Walker::Push(std::shared_ptr<ipld::Node> n) {
  auto links = n->Links();
  path_.push_back(Frame{std::move(n), std::move(links), 0});
}

Result<std::shared_ptr<ipld::Node>> Walker::Enter() {
  if (!started_) {
    started_ = true;
    Push(root_);
    return root_;
  }
  if (path_.empty()) return std::shared_ptr<ipld::Node>();
  Frame& top = path_.back();
  if (top.next >= top.links.size()) {
    path_.pop_back();
    return std::shared_ptr<ipld::Node>();
  }
  auto child = Get(top.links[top.next].Cid);
  if (!child) return std::unexpected(child.error());
  ++top.next;
  Push(*child);
  return *child;
}

Result<void> Walker::Iterate(const std::function<Result<void>(const ipld::Node&)>& visit) {
  paused_ = false;
  for (;;) {
    if (take_ && !path_.empty()) {
      Frame& top = path_.back();
      if (top.next < top.links.size() && take_(top.links[top.next])) {
        ++top.next;
        if (paused_) {
          paused_ = false;
          return {};
        }
        continue;
      }
    }
    auto entered = Enter();
    if (!entered) return std::unexpected(entered.error());
    if (!*entered) {
      if (path_.empty()) return std::unexpected(ErrEndOfDag());
      continue;
    }
    if (auto r = visit(**entered); !r) return r;
    if (paused_) {
      paused_ = false;
      return {};
    }
  }
}

Result<void> Walker::Seek(const std::function<Result<void>(const ipld::Node&)>& visit) {
  if (!started_) {
    started_ = true;
    Push(root_);
    if (auto r = visit(*root_); !r) return r;
  }
  for (;;) {
    if (path_.empty()) return {};
    Frame& top = path_.back();
    if (top.next >= top.links.size()) return {};
    auto child = Get(top.links[top.next].Cid);
    if (!child) return std::unexpected(child.error());
    ++top.next;
    Push(*child);
    if (auto r = visit(**child); !r) return r;
  }
}

bool Walker::NextChild() {
  if (path_.empty()) return false;
  Frame& top = path_.back();
  ++top.next;
  return top.next < top.links.size();
}

Result<void> FetchGraph(const concurrency::Context& ctx, blockstore::DAGService& ds,
                        std::vector<cid::Cid> roots,
                        const std::function<void(const ipld::Node&)>& fetched) {
  std::unordered_set<cid::Cid> seen;
  std::deque<cid::Cid> queue;
  for (const auto& c : roots) {
    if (seen.insert(c).second) queue.push_back(c);
  }
  while (!queue.empty()) {
    std::vector<cid::Cid> batch;
    while (!queue.empty() && batch.size() < kFetchBatch) {
      batch.push_back(queue.front());
      queue.pop_front();
    }
    auto nodes = ds.GetMany(ctx, batch);
    for (auto& nd : nodes) {
      if (!nd) return std::unexpected(nd.error());
      if (fetched) fetched(**nd);
      for (const auto& l : (*nd)->Links()) {
        if (seen.insert(l.Cid).second) queue.push_back(l.Cid);
      }
    }
  }
  return {};
}

Result<void> DiffEnumerate(const concurrency::Context& ctx, blockstore::DAGService& ds,
                           const cid::Cid& from, const cid::Cid& to,
                           const std::function<void(const ipld::Node&)>& fetched) {
  if (from == to) return {};
  auto a = GetNamed(ctx, ds, from);
  if (!a) return std::unexpected(a.error());
  auto b = GetNamed(ctx, ds, to);
  if (!b) return std::unexpected(b.error());
  if (fetched) fetched(**b);
  auto aLinks = (*a)->Links();
  std::unordered_set<cid::Cid> aCids;
  for (const auto& l : aLinks) aCids.insert(l.Cid);
  std::vector<cid::Cid> fresh;
  for (const auto& l : (*b)->Links()) {
    if (aCids.count(l.Cid)) continue;  // shared, whatever its name: nothing below it is new
    auto same = std::find_if(aLinks.begin(), aLinks.end(),
                             [&](const ipld::Link& x) { return x.Name == l.Name; });
    if (same == aLinks.end()) {
      fresh.push_back(l.Cid);
      continue;
    }
    if (auto r = DiffEnumerate(ctx, ds, same->Cid, l.Cid, fetched); !r) return r;
  }
  if (fresh.empty()) return {};
  return FetchGraph(ctx, ds, std::move(fresh), fetched);
}

}  // namespace platform::dag
