// The plugin loader: holds the compiled-in plugins (minus those the configuration disables),
// initialises them, injects them into the process-wide registries before any node is built,
// starts the daemon plugins with the daemon's node and closes them when it stops.
//
// Loading → Initializing → Initialized → Injecting → Injected → Starting → Started → Closing →
// Closed, or Failed. An operation in the wrong state fails with "loader state must be %s, was
// %s" and changes nothing. Injection writes process-wide registries, so one loader is injected
// per process (a second one fails with "already have a datastore named %q").
//
// A loader is used from one thread at a time. Logger: "plugin/loader".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/plugin/plugin.h"

namespace ipfs::plugin::loader {

enum class LoaderState : int {
  Loading = 0,
  Initializing,
  Initialized,
  Injecting,
  Injected,
  Starting,
  Started,
  Closing,
  Closed,
  Failed,
};
std::string StateText(LoaderState s);

// Where Inject registers; the process-wide registries unless a test gives its own.
struct Registries {
  platform::datastore::SpecRegistry* Datastores = nullptr;
  platform::ipld::BlockDecoder* Decoders = nullptr;
  core::coredag::InputEncParsers* Parsers = nullptr;
};

// "ipld-git", "ds-badgerds", "ds-flatfs", "ds-level", in that order.
std::vector<std::shared_ptr<Plugin>> preloadPlugins();

class PluginLoader {
 public:
  // A loader holding the preloaded plugins, with the plugin section of `repo`'s configuration
  // (none when the repository has no configuration yet). Errors: the configuration reader's,
  // "plugin: %s, is duplicated in version: %s, while trying to load dynamically: %s".
  static Result<std::unique_ptr<PluginLoader>> NewPluginLoader(const std::string& repo,
                                                               Registries regs = {});

  Result<void> Load(std::shared_ptr<Plugin> p);
  // Plugins from files are not supported: a folder adds nothing.
  Result<void> LoadDirectory(const std::string& dir);
  Result<void> Initialize();
  Result<void> Inject();
  Result<void> Start(core::node::IpfsNode& node);
  // Closes the started plugins; "error closing plugin %s: %s" lines on failure.
  Result<void> Close();

  LoaderState State() const { return state_; }
  // The held plugins by name.
  const std::map<std::string, std::shared_ptr<Plugin>>& Plugins() const { return plugins_; }

 private:
  PluginLoader() = default;
  Result<void> transition(LoaderState from, LoaderState to);

  LoaderState state_ = LoaderState::Loading;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::vector<std::shared_ptr<Plugin>> started_;
  std::map<std::string, config::Plugin> config_;
  std::string repo_;
  Registries regs_;
};

}  // namespace ipfs::plugin::loader
