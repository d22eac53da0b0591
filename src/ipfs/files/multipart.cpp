#include "ipfs/files/multipart.h"

#include <cstring>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace ipfs::files {

namespace http = platform::http;

std::string RandomBoundary() {
  auto bytes = platform::crypto::RandomBytes(30);
  return platform::encoding::HexEncode(bytes);
}

MultiFileReader::MultiFileReader(std::shared_ptr<Directory> root, bool form)
    : root_(std::move(root)), form_(form), boundary_(RandomBoundary()) {
  stack_.push_back({root_->Entries(), ""});
}

MultiFileReader::~MultiFileReader() = default;

Result<void> MultiFileReader::NextPart() {
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.it->Next()) {
      if (auto e = top.it->Err()) return std::unexpected(*e);
      stack_.pop_back();
      continue;
    }
    auto node = top.it->GetNode();
    std::string path = top.path.empty() ? top.it->Name() : top.path + "/" + top.it->Name();
    std::string type;
    std::shared_ptr<File> file;
    std::unique_ptr<DirIterator> children;
    switch (node->Kind()) {
      case NodeKind::Directory:
        type = "application/x-directory";
        children = static_cast<Directory&>(*node).Entries();
        break;
      case NodeKind::Symlink:
        type = "application/symlink";
        file = std::dynamic_pointer_cast<File>(node);
        break;
      case NodeKind::File:
        type = "application/octet-stream";
        file = std::dynamic_pointer_cast<File>(node);
        break;
    }
    if (type.empty() || (!children && !file)) return std::unexpected(ErrNotSupported());
    pending_ = started_ ? "\r\n--" : "--";
    started_ = true;
    pending_ += boundary_ + "\r\n";
    if (file) {
      if (auto abs = file->AbsPath()) pending_ += (form_ ? "Abspath: " : "abspath: ") + *abs + "\r\n";
    }
    const std::string name = http::EscapeQuotes(http::QueryEscape(path));
    pending_ += form_ ? "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n"
                      : "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    pending_ += "Content-Type: " + type + "\r\n\r\n";
    pending_pos_ = 0;
    current_ = std::move(file);
    if (children) stack_.push_back({std::move(children), path});
    return {};
  }
  pending_ = started_ ? "\r\n--" + boundary_ + "--\r\n" : "--" + boundary_ + "--\r\n";
  pending_pos_ = 0;
  done_ = true;
  return {};
}

Result<size_t> MultiFileReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      size_t k = std::min(n, pending_.size() - pending_pos_);
      std::memcpy(buf, pending_.data() + pending_pos_, k);
      pending_pos_ += k;
      return k;
    }
    if (current_) {
      auto k = current_->Read(buf, n);
      if (!k) return k;
      if (*k > 0) return k;
      current_->Close();
      current_.reset();
    }
    if (done_) return size_t{0};
    if (auto r = NextPart(); !r) return std::unexpected(r.error());
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Largest symbolic-link target accepted from a body.
constexpr size_t kMaxLinkTarget = 64 * 1024;

// The shared state of one lazily read body: the reader and the part waiting to be claimed.
struct Walker {
  std::shared_ptr<http::BodyReader> body;
  http::MultipartReader reader;
  bool has_part = false;  // a part is current and unclaimed
  bool ended = false;
  std::string path;       // cleaned path of the current part
  std::string media;      // its media type
  std::optional<Error> err;
  // Counts parts, so a file handed out earlier cannot read a later part's bytes.
  uint64_t seq = 0;

  Walker(std::shared_ptr<http::BodyReader> b, const std::string& boundary)
      : body(std::move(b)), reader(*body, boundary) {}

  // Makes the next part current unless one is waiting.
  bool Peek() {
    if (has_part) return true;
    if (ended || err) return false;
    auto more = reader.NextPart();
    if (!more) {
      err = more.error();
      return false;
    }
    ++seq;
    if (!*more) {
      ended = true;
      return false;
    }
    std::string raw = reader.DispositionParam("filename");
    auto unescaped = http::QueryUnescape(raw);
    path = CleanPath("/" + (unescaped ? *unescaped : raw));
    std::string ct = reader.PartHeader().Get("Content-Type");
    media.clear();
    if (!ct.empty()) {
      auto mt = http::ParseMediaType(ct);
      if (!mt) {
        err = Error("mime: invalid media parameter");
        return false;
      }
      media = mt->type;
    }
    has_part = true;
    return true;
  }
};

class PartFile final : public File {
 public:
  PartFile(std::shared_ptr<Walker> w, std::optional<std::string> abspath)
      : w_(std::move(w)), seq_(w_->seq), abspath_(std::move(abspath)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!w_) return size_t{0};
    if (w_->seq != seq_) {
      return std::unexpected(Error("multipart: file read after the walk moved past it"));
    }
    return w_->reader.Read(buf, n);
  }
  std::optional<std::string> AbsPath() const override { return abspath_; }
  Result<void> Close() override {
    w_.reset();
    return {};
  }

 private:
  std::shared_ptr<Walker> w_;
  uint64_t seq_;
  std::optional<std::string> abspath_;
};

// "/a/b" lies below "/a"; everything lies below "/".
bool Below(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

class PartDirectory;

class PartIterator final : public DirIterator {
 public:
  PartIterator(std::shared_ptr<Walker> w, std::string dir) : w_(std::move(w)), dir_(std::move(dir)) {}

  bool Next() override;
  const std::string& Name() const override { return name_; }
  std::shared_ptr<Node> GetNode() const override { return node_; }
  std::optional<Error> Err() const override { return w_->err; }

 private:
  std::shared_ptr<Walker> w_;
  std::string dir_;
  std::string name_;
  std::shared_ptr<Node> node_;
  std::string last_dir_;  // the path of the last directory entry handed out
};

class PartDirectory final : public Directory {
 public:
  PartDirectory(std::shared_ptr<Walker> w, std::string path) : w_(std::move(w)), path_(std::move(path)) {}
  std::unique_ptr<DirIterator> Entries() override {
    return std::make_unique<PartIterator>(w_, path_);
  }

 private:
  std::shared_ptr<Walker> w_;
  std::string path_;
};

bool PartIterator::Next() {
  node_.reset();
  for (;;) {
    if (!w_->Peek()) return false;
    const std::string& p = w_->path;
    if (!Below(p, dir_)) return false;  // the parent's entry
    if (!last_dir_.empty() && (p == last_dir_ || Below(p, last_dir_))) {
      w_->has_part = false;  // inside a child the walker did not enter: skip it
      continue;
    }
    std::string rest = p.substr(dir_ == "/" ? 1 : dir_.size() + 1);
    auto slash = rest.find('/');
    if (slash != std::string::npos) {
      // An entry deeper down: its intermediate directory is made on the fly.
      name_ = rest.substr(0, slash);
      last_dir_ = (dir_ == "/" ? "/" : dir_ + "/") + name_;
      node_ = std::make_shared<PartDirectory>(w_, last_dir_);
      return true;
    }
    name_ = rest;
    w_->has_part = false;
    if (w_->media == "application/x-directory" || w_->media == "multipart/form-data") {
      last_dir_ = p;
      node_ = std::make_shared<PartDirectory>(w_, p);
    } else if (w_->media == "application/symlink") {
      std::string target;
      char buf[4096];
      for (;;) {
        auto n = w_->reader.Read(buf, sizeof buf);
        if (!n) {
          w_->err = n.error();
          return false;
        }
        if (*n == 0) break;
        target.append(buf, *n);
        if (target.size() > kMaxLinkTarget) {
          w_->err = Error("symbolic link target longer than " + std::to_string(kMaxLinkTarget) +
                          " bytes");
          return false;
        }
      }
      last_dir_.clear();
      node_ = std::make_shared<Symlink>(std::move(target));
    } else {
      std::optional<std::string> abs;
      if (auto a = w_->reader.PartHeader().Find("Abspath"); a && !a->empty()) abs = *a;
      last_dir_.clear();
      node_ = std::make_shared<PartFile>(w_, std::move(abs));
    }
    return true;
  }
}

}  // namespace

std::shared_ptr<Directory> NewMultipartDirectory(std::shared_ptr<http::BodyReader> body,
                                                 const std::string& boundary) {
  auto w = std::make_shared<Walker>(std::move(body), boundary);
  return std::make_shared<PartDirectory>(std::move(w), "/");
}

}  // namespace ipfs::files
