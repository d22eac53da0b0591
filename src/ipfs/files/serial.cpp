#include "ipfs/files/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/http/client.h"

namespace ipfs::files {

namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

class DiskFile final : public File {
 public:
  DiskFile(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}
  ~DiskFile() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) {
      if (closed_) return size_t{0};
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return std::unexpected(SysError("open", path_, errno));
    }
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return std::unexpected(SysError("read", path_, errno));
    }
  }
  Result<std::optional<uint64_t>> Size() override { return std::optional<uint64_t>(size_); }
  std::optional<std::string> AbsPath() const override {
    if (!path_.empty() && path_[0] == '/') return path_;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path_;
    return std::string(cwd) + "/" + path_;
  }
  Result<void> Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
    return {};
  }

 private:
  std::string path_;
  uint64_t size_;
  int fd_ = -1;
  bool closed_ = false;
};

class DiskDirectory final : public Directory {
 public:
  DiskDirectory(std::string path, bool hidden) : path_(std::move(path)), hidden_(hidden) {}

  std::unique_ptr<DirIterator> Entries() override {
    return std::make_unique<Iterator>(path_, hidden_);
  }
  Result<std::optional<uint64_t>> Size() override {
    uint64_t total = 0;
    auto it = Entries();
    while (it->Next()) {
      auto s = it->GetNode()->Size();
      if (!s) return s;
      if (*s) total += **s;
    }
    if (auto e = it->Err()) return std::unexpected(*e);
    return std::optional<uint64_t>(total);
  }

 private:
  class Iterator final : public DirIterator {
   public:
    Iterator(std::string path, bool hidden) : path_(std::move(path)), hidden_(hidden) {}
    bool Next() override {
      if (err_) return false;
      if (!listed_) {
        listed_ = true;
        DIR* d = ::opendir(path_.c_str());
        if (!d) {
          err_ = SysError("open", path_, errno);
          return false;
        }
        while (dirent* e = ::readdir(d)) {
          std::string name = e->d_name;
          if (name == "." || name == "..") continue;
          if (!hidden_ && name[0] == '.') continue;
          names_.push_back(std::move(name));
        }
        ::closedir(d);
        std::sort(names_.begin(), names_.end());
      }
      if (next_ >= names_.size()) return false;
      name_ = names_[next_++];
      auto node = NewSerialFile(path_ + "/" + name_, hidden_);
      if (!node) {
        err_ = node.error();
        return false;
      }
      node_ = *node;
      return true;
    }
    const std::string& Name() const override { return name_; }
    std::shared_ptr<Node> GetNode() const override { return node_; }
    std::optional<Error> Err() const override { return err_; }

   private:
    std::string path_;
    bool hidden_;
    bool listed_ = false;
    std::vector<std::string> names_;
    size_t next_ = 0;
    std::string name_;
    std::shared_ptr<Node> node_;
    std::optional<Error> err_;
  };

  std::string path_;
  bool hidden_;
};

}  // namespace

Result<std::shared_ptr<Node>> NewSerialFile(const std::string& path, bool hidden,
                                            const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    return std::shared_ptr<Node>(std::make_shared<DiskFile>(path, st.st_size));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::shared_ptr<Node>(std::make_shared<DiskDirectory>(path, hidden));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(SysError("readlink", path, errno));
    target.resize(n);
    return std::shared_ptr<Node>(std::make_shared<Symlink>(std::move(target)));
  }
  return std::unexpected(Error("unrecognized file type for " + path + ": " +
                               std::to_string(st.st_mode & S_IFMT)));
}

Result<std::shared_ptr<Node>> NewSerialFile(const std::string& path, bool hidden) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("lstat", path, errno));
  return NewSerialFile(path, hidden, st);
}

struct WebFile::State {
  explicit State(const platform::http::ClientOptions& o) : client(o) {}
  platform::http::Client client;
  std::optional<Error> err;
  std::unique_ptr<platform::http::ResponseStream> body;
  // The answer's Content-Length, kept past Close (an add closes the file, then asks its size).
  std::optional<uint64_t> length;
};

WebFile::WebFile(std::string url) : WebFile(std::move(url), platform::http::ClientOptions{}) {}
WebFile::WebFile(std::string url, platform::http::ClientOptions options)
    : url_(std::move(url)), options_(std::move(options)) {
  options_.max_body_bytes = 0;
}
WebFile::~WebFile() = default;

Result<void> WebFile::start() {
  if (!state_) {
    state_ = std::make_unique<State>(options_);
    platform::http::ClientRequest req;
    req.url = url_;
    auto res = state_->client.Stream(req);
    if (!res) {
      state_->err = res.error();
    } else if ((*res)->status < 200 || (*res)->status > 299) {
      state_->err = Error("got non-2XX status code " + std::to_string((*res)->status) + ": " + url_);
    } else {
      state_->body = std::move(*res);
      const std::string v = state_->body->header.Get("Content-Length");
      // Digits only and few enough of them to fit: a length is never taken from a text that
      // does not read as one.
      if (!v.empty() && v.size() <= 19 &&
          std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        state_->length = std::stoull(v);
      }
    }
  }
  if (state_->err) return std::unexpected(*state_->err);
  return {};
}

Result<size_t> WebFile::Read(char* buf, size_t n) {
  if (auto r = start(); !r) return std::unexpected(r.error());
  if (!state_->body) return size_t{0};
  return state_->body->Read(buf, n);
}

Result<std::optional<uint64_t>> WebFile::Size() {
  if (auto r = start(); !r) return std::unexpected(r.error());
  if (!state_->length) return std::unexpected(Error("Content-Length hearer was not set"));
  return std::optional<uint64_t>(*state_->length);
}

Result<void> WebFile::Close() {
  if (state_) state_->body.reset();
  return {};
}

}  // namespace ipfs::files
