#include "ipfs/mfs/ops.h"

#include <vector>

namespace ipfs::mfs {

namespace {

// Go's path.SplitList: empty input gives no parts, otherwise every piece between slashes.
std::vector<std::string> splitList(const std::string& p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t i = p.find('/', start);
    out.push_back(p.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return out;
}

std::string trimSlashes(const std::string& p) {
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (parts[i].empty()) continue;
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Go's path.Split: everything up to and including the last slash, and the rest.
std::pair<std::string, std::string> splitPath(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return {"", p};
  return {p.substr(0, i + 1), p.substr(i + 1)};
}

Result<std::shared_ptr<Directory>> lookupDir(Root& r, const std::string& path) {
  auto n = Lookup(r, path);
  if (!n) return std::unexpected(n.error());
  auto d = std::dynamic_pointer_cast<Directory>(*n);
  if (!d) return platform::Err(path + " is not a directory");
  return d;
}

// The entry names of a path, for comparing where a move goes with where it comes from.
std::vector<std::string> names(const std::string& p) {
  std::vector<std::string> out;
  for (auto& part : splitList(trimSlashes(p))) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<FSNode>> DirLookup(const std::shared_ptr<Directory>& d,
                                          const std::string& path) {
  auto parts = splitList(trimSlashes(path));
  std::shared_ptr<FSNode> cur = d;
  if (parts.empty()) return cur;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto dir = std::dynamic_pointer_cast<Directory>(cur);
    if (!dir) return platform::Err("cannot access " + joinParts(parts, i + 1) + ": Not a directory");
    auto child = dir->Child(parts[i]);
    if (!child) return std::unexpected(child.error());
    cur = *child;
  }
  return cur;
}

Result<std::shared_ptr<FSNode>> Lookup(Root& r, const std::string& path) {
  return DirLookup(r.GetDirectory(), path);
}

Result<void> Mkdir(Root& r, const std::string& path, const MkdirOpts& opts) {
  if (path.empty()) return platform::Err("no path given to Mkdir");
  auto parts = splitList(path);
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  // "mkdir /a/b/c/" makes c.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  if (parts.empty()) {
    if (opts.Mkparents) return {};
    return platform::Err("cannot create directory '/': Already exists");
  }
  auto cur = r.GetDirectory();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto fsn = cur->Child(parts[i]);
    std::shared_ptr<FSNode> next;
    if (!fsn && fsn.error().Is(ErrNotExist()) && opts.Mkparents) {
      auto [mkd, err] = cur->Mkdir(parts[i]);
      if (err) return std::unexpected(*err);
      if (opts.CidBuilder) {
        if (auto s = mkd->SetCidBuilder(opts.CidBuilder); !s) return s;
      }
      next = mkd;
    } else if (!fsn) {
      return std::unexpected(fsn.error());
    } else {
      next = *fsn;
    }
    auto dir = std::dynamic_pointer_cast<Directory>(next);
    if (!dir) return platform::Err(joinParts(parts, i + 1) + " was not a directory");
    cur = dir;
  }
  auto [final, err] = cur->Mkdir(parts.back());
  if (err && (!opts.Mkparents || !err->Is(ErrExist()) || !final)) return std::unexpected(*err);
  if (opts.CidBuilder) {
    if (auto s = final->SetCidBuilder(opts.CidBuilder); !s) return s;
  }
  if (opts.Flush) return final->Flush();
  return {};
}

Result<void> Mv(Root& r, const std::string& src, const std::string& dst) {
  auto [srcDirName, srcFname] = splitPath(src);
  std::string dstDirName, filename;
  if (!dst.empty() && dst.back() == '/') {
    dstDirName = dst;
    filename = srcFname;
  } else {
    std::tie(dstDirName, filename) = splitPath(dst);
  }
  auto dstDir = lookupDir(r, dstDirName);
  if (!dstDir) return std::unexpected(dstDir.error());
  auto srcDir = lookupDir(r, srcDirName);
  if (!srcDir) return std::unexpected(srcDir.error());
  auto srcObj = (*srcDir)->Child(srcFname);
  if (!srcObj) return std::unexpected(srcObj.error());

  // Where the entry would end up: moving a directory there would drop it from the tree along
  // with its new copy, since removing the source removes everything below it.
  std::vector<std::string> target = names(dstDirName);
  auto fsn = (*dstDir)->Child(filename);
  std::shared_ptr<Directory> into = *dstDir;
  bool replaceFile = false;
  if (fsn) {
    if (auto d = std::dynamic_pointer_cast<Directory>(*fsn)) {
      into = d;
      target.push_back(filename);
      filename = srcFname;
    } else if (std::dynamic_pointer_cast<File>(*fsn)) {
      replaceFile = true;
    } else {
      return platform::Err("unexpected type at path: " + dst);
    }
  } else if (!fsn.error().Is(ErrNotExist())) {
    return std::unexpected(fsn.error());
  }
  if ((*srcObj)->Type() == NodeType::TDir) {
    auto from = names(src);
    if (target.size() >= from.size() && std::equal(from.begin(), from.end(), target.begin())) {
      return platform::Err("cannot move " + src + " into itself");
    }
  }
  // Moving an entry onto itself changes nothing.
  if (into == *srcDir && filename == srcFname) return {};

  auto nd = (*srcObj)->GetNode();
  if (!nd) return std::unexpected(nd.error());
  if (replaceFile) (void)into->Unlink(filename);
  if (auto a = into->AddChild(filename, *nd); !a) return a;
  return (*srcDir)->Unlink(srcFname);
}

Result<void> PutNode(Root& r, const std::string& path, const std::shared_ptr<ipld::Node>& nd) {
  auto [dirp, filename] = splitPath(path);
  if (filename.empty()) return platform::Err("cannot create file with empty name");
  auto pdir = lookupDir(r, dirp);
  if (!pdir) return std::unexpected(pdir.error());
  return (*pdir)->AddChild(filename, nd);
}

Result<std::shared_ptr<ipld::Node>> FlushPath(const cc::Context&, Root& r,
                                              const std::string& path) {
  auto nd = Lookup(r, path);
  if (!nd) return std::unexpected(nd.error());
  if (auto f = (*nd)->Flush(); !f) return std::unexpected(f.error());
  return (*nd)->GetNode();
}

}  // namespace ipfs::mfs
