#include "ipfs/plugin/loader/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ipfs/config/serialize/serialize.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/tracer/opentracing.h"
#include "ipfs/plugin/plugins/git/git.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/multiformats/multicodec.h"

namespace ipfs::plugin::loader {

using platform::Err;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("plugin/loader"));
  return *log;
}

class GitPlugin final : public Plugin, public PluginIPLD {
 public:
  std::string Name() const override { return "ipld-git"; }
  std::string Version() const override { return "0.0.1"; }
  Result<void> Init(const Environment&) override { return {}; }
  Result<void> RegisterBlockDecoders(platform::ipld::BlockDecoder& dec) override {
    dec.Register(platform::multiformats::kCodecGitRaw, plugins::git::DecodeBlock);
    return {};
  }
  Result<void> RegisterInputEncParsers(core::coredag::InputEncParsers& iec) override {
    iec.AddParser("raw", "git", plugins::git::parseRawGit);
    iec.AddParser("zlib", "git", plugins::git::parseZlibGit);
    return {};
  }
};

class DatastorePluginAdapter final : public Plugin, public PluginDatastore {
 public:
  explicit DatastorePluginAdapter(platform::datastore::DatastorePlugin p) : p_(std::move(p)) {}
  std::string Name() const override { return p_.Name; }
  std::string Version() const override { return p_.Version; }
  Result<void> Init(const Environment&) override { return p_.Init(); }
  std::string DatastoreTypeName() const override { return p_.DatastoreTypeName; }
  platform::datastore::ConfigFromMap DatastoreConfigParser() const override {
    return p_.DatastoreConfigParser;
  }

 private:
  platform::datastore::DatastorePlugin p_;
};

}  // namespace

std::string StateText(LoaderState s) {
  switch (s) {
    case LoaderState::Loading: return "Loading";
    case LoaderState::Initializing: return "Initializing";
    case LoaderState::Initialized: return "Initialized";
    case LoaderState::Injecting: return "Injecting";
    case LoaderState::Injected: return "Injected";
    case LoaderState::Starting: return "Starting";
    case LoaderState::Started: return "Started";
    case LoaderState::Closing: return "Closing";
    case LoaderState::Closed: return "Closed";
    case LoaderState::Failed: return "Failed";
  }
  return "Unknown";
}

std::vector<std::shared_ptr<Plugin>> preloadPlugins() {
  std::vector<std::shared_ptr<Plugin>> out{std::make_shared<GitPlugin>()};
  const auto& ds = platform::datastore::DatastorePlugins();
  for (const char* name : {"ds-badgerds", "ds-flatfs", "ds-level"}) {
    for (const auto& p : ds) {
      if (p.Name == name) out.push_back(std::make_shared<DatastorePluginAdapter>(p));
    }
  }
  return out;
}

Result<void> PluginLoader::transition(LoaderState from, LoaderState to) {
  if (state_ != from) {
    return Err("loader state must be " + StateText(from) + ", was " + StateText(state_));
  }
  state_ = to;
  return {};
}

Result<std::unique_ptr<PluginLoader>> PluginLoader::NewPluginLoader(const std::string& repo,
                                                                    Registries regs) {
  std::unique_ptr<PluginLoader> l(new PluginLoader());
  l->repo_ = repo;
  l->regs_ = regs;
  if (!l->regs_.Datastores) l->regs_.Datastores = &repo::fsrepo::Datastores();
  if (!l->regs_.Decoders) l->regs_.Decoders = platform::ipld::DefaultBlockDecoder().get();
  if (!l->regs_.Parsers) l->regs_.Parsers = &core::coredag::DefaultInputEncParsers();
  if (!repo.empty()) {
    config::Config c;
    auto r = config::serialize::ReadConfigFile(repo + "/config", c);
    if (r) {
      if (c.Plugins.Plugins) l->config_ = *c.Plugins.Plugins;
    } else if (!r.error().Is(config::serialize::ErrNotInitialized())) {
      return std::unexpected(r.error());
    }
  }
  for (auto& p : preloadPlugins()) {
    if (auto r = l->Load(p); !r) return std::unexpected(r.error());
  }
  if (auto r = l->LoadDirectory(repo + "/plugins"); !r) return std::unexpected(r.error());
  return l;
}

Result<void> PluginLoader::Load(std::shared_ptr<Plugin> p) {
  if (state_ != LoaderState::Loading) {
    return Err("loader state must be Loading, was " + StateText(state_));
  }
  const std::string name = p->Name();
  if (auto held = plugins_.find(name); held != plugins_.end()) {
    return Err("plugin: " + name + ", is duplicated in version: " + held->second->Version() +
               ", while trying to load dynamically: " + p->Version());
  }
  if (auto c = config_.find(name); c != config_.end() && c->second.Disabled) {
    Log()->Infof("not loading disabled plugin {}", name);
    return {};
  }
  plugins_.emplace(name, std::move(p));
  return {};
}

Result<void> PluginLoader::LoadDirectory(const std::string& dir) {
  if (state_ != LoaderState::Loading) {
    return Err("loader state must be Loading, was " + StateText(state_));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Err("stat " + dir + ": " + std::strerror(errno));
  }
  // Loading plugins from files is not supported: the folder adds nothing.
  return {};
}

Result<void> PluginLoader::Initialize() {
  if (auto r = transition(LoaderState::Loading, LoaderState::Initializing); !r) return r;
  for (auto& [name, p] : plugins_) {
    Environment env{repo_, {}};
    if (auto c = config_.find(name); c != config_.end()) env.Config = c->second.Config;
    if (auto r = p->Init(env); !r) {
      state_ = LoaderState::Failed;
      return r;
    }
  }
  return transition(LoaderState::Initializing, LoaderState::Initialized);
}

Result<void> PluginLoader::Inject() {
  if (auto r = transition(LoaderState::Initialized, LoaderState::Injecting); !r) return r;
  auto fail = [this](Error e) -> Result<void> {
    state_ = LoaderState::Failed;
    return std::unexpected(std::move(e));
  };
  for (auto& [name, p] : plugins_) {
    if (auto* ipld = dynamic_cast<PluginIPLD*>(p.get())) {
      if (auto r = ipld->RegisterBlockDecoders(*regs_.Decoders); !r) return fail(r.error());
      if (auto r = ipld->RegisterInputEncParsers(*regs_.Parsers); !r) return fail(r.error());
    }
    if (auto* tr = dynamic_cast<PluginTracer*>(p.get())) {
      auto t = tr->InitTracer();
      if (!t) return fail(t.error());
      log::tracer::opentracing::SetGlobalTracer(*t);
    }
    if (auto* ds = dynamic_cast<PluginDatastore*>(p.get())) {
      if (auto r = regs_.Datastores->AddDatastoreConfigHandler(ds->DatastoreTypeName(),
                                                               ds->DatastoreConfigParser());
          !r) {
        return fail(r.error());
      }
    }
  }
  return transition(LoaderState::Injecting, LoaderState::Injected);
}

Result<void> PluginLoader::Start(core::node::IpfsNode& node) {
  if (auto r = transition(LoaderState::Injected, LoaderState::Starting); !r) return r;
  for (auto& [name, p] : plugins_) {
    if (auto* d = dynamic_cast<PluginDaemonInternal*>(p.get())) {
      if (auto r = d->Start(node); !r) {
        (void)Close();
        return r;
      }
      started_.push_back(p);
    }
  }
  return transition(LoaderState::Starting, LoaderState::Started);
}

Result<void> PluginLoader::Close() {
  if (state_ == LoaderState::Closing || state_ == LoaderState::Closed ||
      state_ == LoaderState::Failed) {
    return {};
  }
  state_ = LoaderState::Closing;
  auto taken = std::move(started_);
  started_.clear();
  std::string lines;
  for (auto& p : taken) {
    if (auto* c = dynamic_cast<PluginCloser*>(p.get())) {
      if (auto r = c->Close(); !r) {
        if (!lines.empty()) lines += "\n";
        lines += "error closing plugin " + p->Name() + ": " + r.error().Text();
      }
    }
  }
  if (!lines.empty()) {
    state_ = LoaderState::Failed;
    return Err(lines);
  }
  state_ = LoaderState::Closed;
  return {};
}

}  // namespace ipfs::plugin::loader
