#include "p2p/muxer/msmux/msmux.h"

#include <algorithm>
#include <sstream>


namespace p2p::muxer::msmux {

void Transport::AddTransport(const std::string& path, core::mux::MultiplexerPtr m) {
  mux_.AddHandler(path, m);
  tpts_[path] = std::move(m);
  order_.push_back(path);
}

Task<Result<core::mux::MuxedConnPtr>> Transport::NewConn(core::transport::RawConnPtr c,
                                                         bool isServer) {
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(NegotiateTimeout);
  if (auto r = c->SetDeadline(deadline); !r) co_return std::unexpected(r.error());
  std::string proto;
  if (isServer) {
    auto op = mux_.Negotiate(*c, deadline);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    proto = r->protocol;
  } else {
    auto op = multistream::SelectOneOf(order_, *c, deadline);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    proto = *r;
  }
  if (auto r = c->SetDeadline(core::transport::Deadline{}); !r) co_return std::unexpected(r.error());
  auto it = tpts_.find(proto);
  if (it == tpts_.end()) co_return platform::Err("selected protocol we don't have a transport for");
  co_return it->second->NewConn(c, isServer);
}

std::pair<std::vector<Entry>, std::vector<std::string>> OrderByPrefs(
    const std::vector<Entry>& available, std::string_view prefs,
    const std::vector<std::string>& defaultOrder) {
  std::vector<std::string> order;
  if (prefs.empty()) {
    order = defaultOrder;
  } else {
    std::istringstream in{std::string(prefs)};
    for (std::string name; in >> name;) order.push_back(name);
  }
  std::vector<Entry> left = available;
  std::vector<Entry> out;
  std::vector<std::string> unknown;
  for (const auto& name : order) {
    auto it = std::find_if(left.begin(), left.end(), [&](const Entry& e) { return e.id == name; });
    if (it == left.end()) {
      unknown.push_back(name);
      continue;
    }
    out.push_back(*it);
    left.erase(it);
  }
  return {std::move(out), std::move(unknown)};
}

}  // namespace p2p::muxer::msmux
