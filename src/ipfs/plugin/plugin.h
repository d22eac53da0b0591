// Plugins extend the IPFS node at fixed points: DAG block decoders and input parsers, the
// tracer, datastore kinds, and services that start with the daemon. Every plugin of this build
// is compiled in; a plugin is a Plugin and any number of the kinds below.
#pragma once

#include <memory>
#include <string>

#include "ipfs/config/config.h"
#include "ipfs/core/coredag/dagtransl.h"
#include "platform/datastore/config.h"
#include "platform/error.h"
#include "platform/ipld/decoder.h"

namespace ipfs::core::node {
struct IpfsNode;
}
namespace ipfs::log::tracer::opentracing {
class Tracer;
}

namespace ipfs::plugin {

using platform::Result;

// What Init is given: the repository root and the plugin's own configuration section.
struct Environment {
  std::string Repo;
  config::GenericValue Config;  // null when the configuration has no entry for the plugin
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Name() const = 0;
  virtual std::string Version() const = 0;
  virtual Result<void> Init(const Environment& env) = 0;
};

class PluginIPLD {
 public:
  virtual ~PluginIPLD() = default;
  virtual Result<void> RegisterBlockDecoders(platform::ipld::BlockDecoder& dec) = 0;
  virtual Result<void> RegisterInputEncParsers(core::coredag::InputEncParsers& iec) = 0;
};

class PluginTracer {
 public:
  virtual ~PluginTracer() = default;
  virtual Result<std::shared_ptr<log::tracer::opentracing::Tracer>> InitTracer() = 0;
};

class PluginDatastore {
 public:
  virtual ~PluginDatastore() = default;
  virtual std::string DatastoreTypeName() const = 0;
  virtual platform::datastore::ConfigFromMap DatastoreConfigParser() const = 0;
};

// A service started with the daemon's node. (Plugins that drive the node through its core API
// are started the same way once that API is part of the build.)
class PluginDaemonInternal {
 public:
  virtual ~PluginDaemonInternal() = default;
  virtual Result<void> Start(core::node::IpfsNode& node) = 0;
};

// A plugin that holds something to release when the daemon stops.
class PluginCloser {
 public:
  virtual ~PluginCloser() = default;
  virtual Result<void> Close() = 0;
};

}  // namespace ipfs::plugin
