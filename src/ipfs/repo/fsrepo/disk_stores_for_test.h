// Test helper: registers the disk datastore kinds (flatfs, levelds, badgerds) in the
// repository's process-wide registry, as the plugin loader does at program start. Safe to call
// from every test; kinds already registered are left as they are. Included by tests only.
#pragma once

#include "ipfs/repo/fsrepo/fsrepo.h"

namespace ipfs::repo::fsrepo {

inline void EnsureDiskStoresForTest() {
  static const bool done = [] {
    for (const auto& p : platform::datastore::DatastorePlugins()) {
      (void)Datastores().AddDatastoreConfigHandler(p.DatastoreTypeName, p.DatastoreConfigParser);
    }
    return true;
  }();
  (void)done;
}

}  // namespace ipfs::repo::fsrepo
