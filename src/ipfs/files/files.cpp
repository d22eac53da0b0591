#include "ipfs/files/files.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ipfs::files {

Result<size_t> Symlink::Read(char* buf, size_t n) {
  size_t k = std::min(n, target_.size() - pos_);
  std::memcpy(buf, target_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::shared_ptr<ReaderFile> ReaderFile::FromString(std::string data,
                                                   std::optional<std::string> abspath) {
  uint64_t size = data.size();
  return std::make_shared<ReaderFile>(
      std::make_unique<platform::http::StringBodyReader>(std::move(data)), size,
      std::move(abspath));
}

Result<size_t> ReaderFile::Read(char* buf, size_t n) {
  if (!reader_) return size_t{0};
  return reader_->Read(buf, n);
}

Result<void> ReaderFile::Close() {
  reader_.reset();
  return {};
}

namespace {

class SliceIterator final : public DirIterator {
 public:
  explicit SliceIterator(const std::vector<DirEntry>& entries) : entries_(entries) {}
  bool Next() override {
    if (next_ >= entries_.size()) return false;
    cur_ = next_++;
    return true;
  }
  const std::string& Name() const override { return entries_[cur_].name; }
  std::shared_ptr<Node> GetNode() const override { return entries_[cur_].node; }
  std::optional<Error> Err() const override { return std::nullopt; }

 private:
  const std::vector<DirEntry>& entries_;
  size_t next_ = 0;
  size_t cur_ = 0;
};

}  // namespace

std::unique_ptr<DirIterator> SliceDirectory::Entries() {
  return std::make_unique<SliceIterator>(entries_);
}

Result<std::optional<uint64_t>> SliceDirectory::Size() {
  uint64_t total = 0;
  for (auto& e : entries_) {
    auto s = e.node->Size();
    if (!s) return s;
    if (!*s) return std::optional<uint64_t>{};
    total += **s;
  }
  return std::optional<uint64_t>(total);
}

Result<void> SliceDirectory::Close() {
  Result<void> first;
  for (auto& e : entries_) {
    auto r = e.node->Close();
    if (!r && first) first = r;
  }
  return first;
}

std::shared_ptr<SliceDirectory> NewMapDirectory(std::map<std::string, std::shared_ptr<Node>> m) {
  std::vector<DirEntry> entries;
  entries.reserve(m.size());
  for (auto& [name, node] : m) entries.push_back({name, node});
  return std::make_shared<SliceDirectory>(std::move(entries));
}

const Error& ErrNotSupported() {
  static const auto* e = new Error("operation not supported");
  return *e;
}

namespace {
Result<void> WalkAt(const std::string& path, const std::shared_ptr<Node>& node,
                    const std::function<Result<void>(const std::string&,
                                                     const std::shared_ptr<Node>&)>& visit) {
  if (auto r = visit(path, node); !r) return r;
  if (node->Kind() != NodeKind::Directory) return {};
  auto it = static_cast<Directory&>(*node).Entries();
  while (it->Next()) {
    std::string child = path.empty() ? it->Name() : path + "/" + it->Name();
    if (auto r = WalkAt(child, it->GetNode(), visit); !r) return r;
  }
  if (auto e = it->Err()) return std::unexpected(*e);
  return {};
}
}  // namespace

Result<void> Walk(const std::shared_ptr<Node>& root,
                  const std::function<Result<void>(const std::string&,
                                                   const std::shared_ptr<Node>&)>& visit) {
  return WalkAt("", root, visit);
}

}  // namespace ipfs::files
