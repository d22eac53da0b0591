// The tar DAG format: a tar archive stored as a DAG that keeps every header, so that the archive
// streams out again. The root's data is "ipfs/tar"; each path element is a node linked from its
// parent as "-" and its name, holding the header of the entry that ends there (re-encoded) and,
// for content, a "data" link to a UnixFS file DAG of it.
//
// A later entry at a path already taken replaces that node's header and content and keeps the
// child elements imported below it, so a directory header that follows its entries loses none
// of them; a later file replaces the earlier file.
//
// The import keeps only the tree of headers in memory; content goes to the DAG service as it is
// read, in Rabin chunks. The export fetches one node at a time.
#pragma once

#include <memory>

#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/context.h"
#include "platform/http/body_reader.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::tar {

// "not an IPFS tarchive".
const platform::Error& ErrNotTarchive();

platform::Result<std::shared_ptr<platform::ipld::ProtoNode>> ImportTar(
    const platform::concurrency::Context& ctx, platform::http::BodyReader& r,
    std::shared_ptr<platform::blockstore::DAGService> ds);

platform::Result<std::shared_ptr<platform::http::BodyReader>> ExportTar(
    const platform::concurrency::Context& ctx, std::shared_ptr<platform::ipld::ProtoNode> root,
    std::shared_ptr<platform::blockstore::DAGService> ds);

}  // namespace ipfs::tar
