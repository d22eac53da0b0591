// The `get` command: the node at a path as one byte stream (a tar archive of the tree, a
// gzip-compressed tar archive, or the gzip of a single file), and its console step that saves
// the stream as an archive file or unpacks it into a folder.
//
// The archive is written by a worker thread into a pipe of DefaultBufSize bytes; the stream
// handed to the framework owns that worker: dropping the stream closes the pipe's reading end
// (so a worker waiting on a reader that went away fails its write) and joins it.
//
// Unpacking keeps every entry inside the output folder: absolute names, ".." elements,
// symbolic links whose target is absolute or leads out, and entries below a link that leads
// out are refused, and no existing symbolic link is written through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/files/files.h"
#include "platform/http/body_reader.h"

namespace ipfs::core::commands {

// The size of the buffer between the archive writer and the stream.
inline constexpr size_t DefaultBufSize = 1048576;

// ErrInvalidCompressionLevel ("compression level must be between 1 and 9") is the root's.

// 0 without "compress"; -1 (the compressor's default) without a level; else the level, which
// must lie between 1 and 9.
platform::Result<int> getCompressOptions(const cmds::Request& req);

// The stream of `node` named after the last element of `path`: a tar archive (gzip-compressed
// when `level` is not 0), or with `archive` off and a level, the gzip of a file's bytes.
platform::Result<std::shared_ptr<platform::http::BodyReader>> fileArchive(
    std::shared_ptr<files::Node> node, const std::string& path, bool archive, int level);

// Unpacks the tar stream `in` into `out`, passing the size of every piece of file content to
// `progress` before it is written.
platform::Result<void> Extract(platform::http::BodyReader& in, const std::string& out,
                               const std::function<void(int64_t)>& progress = {});

// The output path of a console run: "output", else the argument's last element.
std::string getOutPath(const cmds::Request& req);

// "Download IPFS objects."
std::shared_ptr<cmds::Command> GetCmd();

}  // namespace ipfs::core::commands
