#include "ipfs/commands/context.h"

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/log/eventlog.h"
#include "platform/json/writer.h"

namespace ipfs::commands {

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("command"));
  return *log;
}

}  // namespace

ReqLogEntry ReqLogEntry::Copy() const {
  ReqLogEntry c = *this;
  c.log_ = nullptr;
  return c;
}

std::string ReqLogEntry::JSON() const {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("StartTime");
  w.String(StartTime.Format(platform::gotext::kRFC3339Nano));
  w.Key("EndTime");
  w.String(EndTime.Format(platform::gotext::kRFC3339Nano));
  w.Key("Active");
  w.Bool(Active);
  w.Key("Command");
  w.String(Command);
  w.Key("Options");
  w.BeginObject();
  for (const auto& [k, v] : Options) {  // a sorted map, as the runtime writes maps
    w.Key(k);
    v.WriteJSON(w);
  }
  w.EndObject();
  w.Key("Args");
  w.BeginArray();
  for (const auto& a : Args) w.String(a);
  w.EndArray();
  w.Key("ID");
  w.Int(ID);
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string("{}");
}

std::shared_ptr<ReqLogEntry> ReqLog::AddEntry(ReqLogEntry e) {
  auto p = std::make_shared<ReqLogEntry>(std::move(e));
  std::lock_guard l(mu_);
  p->ID = nextID_++;
  p->log_ = this;
  requests_.push_back(p);
  // Finished entries older than `keep` go at every change of the log, not only when its
  // length happens to be a multiple of ten: a busy log would otherwise keep them for ever.
  cleanup(keep_);
  return p;
}

void ReqLog::Finish(const std::shared_ptr<ReqLogEntry>& e) {
  std::lock_guard l(mu_);
  e->Active = false;
  e->EndTime = platform::gotext::Time::Now();
  cleanup(keep_);
}

void ReqLog::ClearInactive() {
  std::lock_guard l(mu_);
  cleanup(std::chrono::nanoseconds(0));
}

void ReqLog::SetKeepTime(std::chrono::nanoseconds keep) {
  std::lock_guard l(mu_);
  keep_ = keep;
}

std::vector<ReqLogEntry> ReqLog::Report() const {
  std::lock_guard l(mu_);
  std::vector<ReqLogEntry> out;
  out.reserve(requests_.size());
  for (const auto& e : requests_) out.push_back(e->Copy());
  return out;
}

void ReqLog::cleanup(std::chrono::nanoseconds keep) {
  const auto now = platform::gotext::Time::Now();
  std::erase_if(requests_, [&](const std::shared_ptr<ReqLogEntry>& e) {
    if (e->Active) return false;
    return !(e->EndTime.Add(keep.count()) > now);
  });
}

Result<std::shared_ptr<const config::Config>> Context::GetConfig() {
  ConfigFunc load;
  {
    std::lock_guard l(mu_);
    if (config_) return config_;
    load = LoadConfig;
  }
  if (!load) return platform::Err("nil LoadConfig function");
  auto c = load(ConfigRoot);
  if (!c) return std::unexpected(c.error());
  std::lock_guard l(mu_);
  if (!config_) config_ = std::make_shared<const config::Config>(std::move(*c));
  return config_;
}

Result<std::shared_ptr<core::node::IpfsNode>> Context::GetNode() {
  // Two first uses at once must end with one node: constructions take turns, and the second
  // finds the first one's node.
  std::lock_guard build(buildMu_);
  NodeFunc f;
  {
    std::lock_guard l(mu_);
    if (node_ && !node_->Context().Err()) return node_;
    f = construct_;
  }
  if (!f) return platform::Err("nil ConstructNode function");
  auto n = f();
  if (!n) return std::unexpected(n.error());
  std::shared_ptr<const config::Config> conf;
  if (*n && (*n)->Repo) {
    if (auto c = (*n)->Repo->Config(); c) conf = *c;
  }
  std::lock_guard l(mu_);
  if (node_ != *n) api_.reset();  // a view over a stopped node is no use
  node_ = *n;
  if (conf) config_ = conf;
  return node_;
}

Result<std::shared_ptr<core::coreapi::CoreAPI>> Context::GetAPI() {
  auto n = GetNode();
  if (!n) return std::unexpected(n.error());
  {
    std::lock_guard l(mu_);
    if (api_ && node_ == *n) return api_;
  }
  bool fetch = true;
  if (Gateway) {
    auto c = GetConfig();
    if (!c) return std::unexpected(c.error());
    fetch = !(*c)->Gateway.NoFetch;
  }
  auto api = core::coreapi::CoreAPI::NewCoreAPI(*n, {core::coreapi::FetchBlocks(fetch)});
  if (!api) return std::unexpected(api.error());
  std::lock_guard l(mu_);
  if (!api_ || node_ != *n) api_ = *api;
  return api_;
}

platform::concurrency::Context Context::RequestContext() {
  auto n = GetNode();
  if (!n) {
    Log()->Debug("error getting node: " + n.error().Text());
    return platform::concurrency::Background();
  }
  return (*n)->Context();
}

void Context::Close() {
  std::shared_ptr<core::node::IpfsNode> n;
  {
    std::lock_guard l(mu_);
    n = node_;
  }
  if (!n) return;
  Log()->Info("Shutting down node...");
  (void)n->Close();
}

Result<std::shared_ptr<core::node::IpfsNode>> Context::ConstructNode() {
  NodeFunc f;
  {
    std::lock_guard l(mu_);
    f = construct_;
  }
  if (!f) return platform::Err("nil ConstructNode function");
  return f();
}

void Context::SetConstructNode(NodeFunc f) {
  std::lock_guard l(mu_);
  construct_ = std::move(f);
}

std::shared_ptr<Context> Context::Copy() {
  auto c = std::make_shared<Context>();
  c->ConfigRoot = ConfigRoot;
  c->ReqLog = ReqLog;
  c->Plugins = Plugins;
  c->LoadConfig = LoadConfig;
  c->Gateway = Gateway;
  std::lock_guard l(mu_);
  c->config_ = config_;
  c->node_ = node_;
  c->api_ = api_;
  c->construct_ = construct_;
  return c;
}

std::function<void()> Context::LogRequest(const cmds::Request& req) {
  ReqLogEntry e;
  e.StartTime = platform::gotext::Time::Now();
  e.Active = true;
  for (size_t i = 0; i < req.Path.size(); ++i) {
    if (i) e.Command += "/";
    e.Command += req.Path[i];
  }
  e.Options = req.Options;
  e.Args = req.Arguments;
  auto log = ReqLog;
  auto entry = log->AddEntry(std::move(e));
  return [log, entry]() { log->Finish(entry); };
}

}  // namespace ipfs::commands
