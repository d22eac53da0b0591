// The file tree carried by commands: files, directories and symbolic links, with directory
// entries iterated in order. File arguments of a request, multipart bodies in both directions
// and the nodes that the API client returns are all trees of these nodes.
//
// Nodes are shared handles (`std::shared_ptr`). A file is a byte stream read once from the
// start; a directory hands out an iterator over its entries, each a name and a node. Walking a
// tree reads it lazily: a directory read from a multipart body or from disk produces its
// entries only as the iterator advances. A node belongs to one walker thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/body_reader.h"

namespace ipfs::files {

using platform::Error;
using platform::Result;

enum class NodeKind { File, Directory, Symlink };

class Node {
 public:
  virtual ~Node() = default;
  virtual NodeKind Kind() const = 0;
  // The total size in bytes when known (files: their length; directories: the sum of their
  // entries, read from disk; none where the size cannot be told in advance).
  virtual Result<std::optional<uint64_t>> Size() { return std::optional<uint64_t>{}; }
  // Releases what the node holds open. Safe to call more than once.
  virtual Result<void> Close() { return {}; }
};

// A file: its bytes, read in order; Read returns 0 at the end.
class File : public Node, public platform::http::BodyReader {
 public:
  NodeKind Kind() const override { return NodeKind::File; }
  // The absolute path of the file on the machine it came from, when it has one.
  virtual std::optional<std::string> AbsPath() const { return std::nullopt; }
};

// A symbolic link; reading it yields its target.
class Symlink final : public File {
 public:
  explicit Symlink(std::string target) : target_(std::move(target)) {}
  NodeKind Kind() const override { return NodeKind::Symlink; }
  const std::string& Target() const { return target_; }
  Result<size_t> Read(char* buf, size_t n) override;
  Result<std::optional<uint64_t>> Size() override {
    return std::optional<uint64_t>(target_.size());
  }

 private:
  std::string target_;
  size_t pos_ = 0;
};

class DirIterator {
 public:
  virtual ~DirIterator() = default;
  // Moves to the next entry; false at the end or after an error (see Err).
  virtual bool Next() = 0;
  // The current entry's name and node.
  virtual const std::string& Name() const = 0;
  virtual std::shared_ptr<Node> GetNode() const = 0;
  // The error that ended the iteration, if any.
  virtual std::optional<Error> Err() const = 0;
};

class Directory : public Node {
 public:
  NodeKind Kind() const override { return NodeKind::Directory; }
  // A new iterator over the entries. Trees read from a stream can be iterated once.
  virtual std::unique_ptr<DirIterator> Entries() = 0;
};

// A file whose bytes come from a stream; the size is unknown unless given.
class ReaderFile final : public File {
 public:
  ReaderFile(std::unique_ptr<platform::http::BodyReader> reader,
             std::optional<uint64_t> size = std::nullopt,
             std::optional<std::string> abspath = std::nullopt)
      : reader_(std::move(reader)), size_(size), abspath_(std::move(abspath)) {}
  // A file holding `data`, with its size known.
  static std::shared_ptr<ReaderFile> FromString(std::string data,
                                                std::optional<std::string> abspath = {});

  Result<size_t> Read(char* buf, size_t n) override;
  Result<std::optional<uint64_t>> Size() override { return size_; }
  std::optional<std::string> AbsPath() const override { return abspath_; }
  Result<void> Close() override;

 private:
  std::unique_ptr<platform::http::BodyReader> reader_;
  std::optional<uint64_t> size_;
  std::optional<std::string> abspath_;
};

struct DirEntry {
  std::string name;
  std::shared_ptr<Node> node;
};

// A directory of given entries, in the given order.
class SliceDirectory final : public Directory {
 public:
  explicit SliceDirectory(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
  std::unique_ptr<DirIterator> Entries() override;
  Result<std::optional<uint64_t>> Size() override;
  Result<void> Close() override;
  const std::vector<DirEntry>& entries() const { return entries_; }

 private:
  std::vector<DirEntry> entries_;
};

// A directory built from a map of names to nodes; entries come in name order.
std::shared_ptr<SliceDirectory> NewMapDirectory(std::map<std::string, std::shared_ptr<Node>> m);

// "operation not supported": a node of a kind that a walker cannot carry.
const Error& ErrNotSupported();

// Visits every node below and including `root` depth-first, a directory before its entries,
// entries in iterator order; `path` is the slash-joined name path from the root ("" for the
// root). Stops at the first error of the visitor or of an iterator.
Result<void> Walk(const std::shared_ptr<Node>& root,
                  const std::function<Result<void>(const std::string& path,
                                                   const std::shared_ptr<Node>& node)>& visit);

}  // namespace ipfs::files
