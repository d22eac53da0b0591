// The documents and page files the IPFS node carries inside the program: seven short help
// documents that a new repository gets as one pinned directory, and the gateway's directory
// listing page. Each is kept as a gzip stream and decompressed anew at every look-up; the table
// never changes, so look-ups are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/cid/cid.h"
#include "platform/error.h"

namespace ipfs::core::node {
struct IpfsNode;
}

namespace ipfs::assets {

using platform::Result;

// The bytes of the asset `name` ("init-doc/readme"; a backslash counts as a slash). Errors:
// "Asset %s not found", "Asset %s can't read by error: %v" (the name as given).
Result<platform::Bytes> Asset(const std::string& name);
// Decompresses one stored stream: "Read %q: %v" for a bad stream.
Result<platform::Bytes> bindataRead(platform::ByteView data, const std::string& name);

// The seven help documents in seeding order: about, readme, help, contact, security-notes,
// quick-start, ping (folder and file joined by the path separator).
const std::vector<std::string>& initDocPaths();

// Adds the assets as files of one new directory (each link named by the path's last element),
// pins that directory recursively and returns its CID. Only the final directory is pinned, and
// only after every file was linked. Error: "assets: could load Asset '%s': %s", or the
// storage's.
Result<platform::cid::Cid> addAssetList(core::node::IpfsNode& node,
                                        const std::vector<std::string>& paths);

}  // namespace ipfs::assets
