#include "ipfs/cmd/ipfs/run/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "ipfs/assets/assets.h"
#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmds/error.h"
#include "ipfs/cmds/request.h"
#include "ipfs/files/files.h"
#include "ipfs/config/profile.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/namesys/publisher.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/json/record.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::cmd::ipfs_run {

namespace fs = std::filesystem;
using platform::Err;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("cmd/ipfs"));
  return *log;
}

std::mutex& keyspaceMu() {
  static std::mutex mu;
  return mu;
}
KeyspaceInitializer& keyspaceInit() {
  static KeyspaceInitializer f;
  return f;
}

Result<void> writeOut(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  if (!out) return Err("write /dev/stdout: the output stream refused the text");
  return {};
}

// The names a repository run writes into its root; what did not exist before is removed again
// when the run fails after writing.
const char* const kRepoEntries[] = {"config",    "datastore_spec", "version",  "repo.lock",
                                    "keystore",  "blocks",         "datastore", "api"};

class InitUndo {
 public:
  explicit InitUndo(std::string root) : root_(std::move(root)) {
    std::error_code ec;
    rootExisted_ = fs::exists(root_, ec);
    for (const char* n : kRepoEntries) {
      if (!fs::exists(fs::path(root_) / n, ec)) fresh_.push_back(n);
    }
  }
  void Run() {
    std::error_code ec;
    for (const auto& n : fresh_) fs::remove_all(fs::path(root_) / n, ec);
    if (!rootExisted_) fs::remove(root_, ec);  // only when it is empty again
  }

 private:
  std::string root_;
  bool rootExisted_ = false;
  std::vector<std::string> fresh_;
};

Result<std::shared_ptr<core::node::IpfsNode>> offlineNode(const std::string& repoRoot) {
  auto r = repo::fsrepo::Open(repoRoot);
  if (!r) return std::unexpected(r.error());
  auto n = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{.Repo = *r});
  if (!n) {
    (void)(*r)->Close();
    return std::unexpected(n.error());
  }
  return n;
}

}  // namespace

const Error& errRepoExists() {
  static const auto* e = new Error(
      "ipfs configuration file already exists!\nReinitializing would overwrite your keys.\n");
  return *e;
}

void SetKeyspaceInitializer(KeyspaceInitializer f) {
  std::lock_guard l(keyspaceMu());
  keyspaceInit() = std::move(f);
}

Result<void> checkWritable(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    const std::string probe = (fs::path(dir) / "test").string();
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) {
        return Err(dir + " is not writeable by the current user");
      }
      return Err(std::string("unexpected error while checking writeablility of repo root: open ") +
                 probe + ": " + std::strerror(errno));
    }
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) {
      return Err("remove " + probe + ": " + std::strerror(errno));
    }
    return {};
  }
  if (errno == ENOENT) {
    if (::mkdir(dir.c_str(), 0775) != 0) return Err("mkdir " + dir + ": " + std::strerror(errno));
    return {};
  }
  if (errno == EACCES) return Err("cannot write to " + dir + ", incorrect permissions");
  return Err("stat " + dir + ": " + std::strerror(errno));
}

Result<void> applyProfiles(config::Config& conf, const std::string& profiles) {
  if (profiles.empty()) return {};
  size_t start = 0;
  while (true) {
    auto comma = profiles.find(',', start);
    std::string name = profiles.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
    auto it = config::Profiles().find(name);
    if (it == config::Profiles().end()) return Err("invalid configuration profile: " + name);
    if (auto r = it->second.Transform(conf); !r) return r;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {};
}

Result<void> addDefaultAssets(std::ostream& out, const std::string& repoRoot) {
  auto n = offlineNode(repoRoot);
  if (!n) return std::unexpected(n.error());
  struct Closer {
    std::shared_ptr<core::node::IpfsNode> n;
    ~Closer() { (void)n->Close(); }
  } closer{*n};
  auto dir = assets::addAssetList(**n, assets::initDocPaths());
  if (!dir) return Err("init: seeding init docs failed: " + dir.error().Text());
  Log()->Debugf("init: seeded init docs {}", dir->String());
  if (auto r = writeOut(out, "to get started, enter:\n"); !r) return r;
  return writeOut(out, "\n\tipfs cat /ipfs/" + dir->String() + "/readme\n\n");
}

Result<void> initializeIpnsKeyspace(const std::string& repoRoot) {
  auto n = offlineNode(repoRoot);
  if (!n) return std::unexpected(n.error());
  KeyspaceInitializer f;
  {
    std::lock_guard l(keyspaceMu());
    f = keyspaceInit();
  }
  Result<void> r;
  if (f) {
    r = f(**n);
  } else if ((*n)->Namesys && (*n)->PrivateKey) {
    // The node's name space: the empty directory pinned and published as its first record.
    r = namesys::InitializeKeyspace((*n)->Context(), *(*n)->Namesys, *(*n)->Pinning, *(*n)->PrivateKey);
  } else {
    auto ctx = (*n)->Context();
    auto empty = platform::unixfs::EmptyDirNode();
    r = (*n)->DAG->Add(ctx, *empty);
    if (r) r = (*n)->Pinning->Pin(ctx, *empty, false);
    if (r) r = (*n)->Pinning->Flush(ctx);
  }
  (void)(*n)->Close();
  return r;
}

Result<void> doInit(std::ostream& out, const std::string& repoRoot, bool empty,
                    int nBitsForKeypair, const std::string& confProfiles,
                    std::optional<config::Config> conf) {
  if (auto r = writeOut(out, "initializing IPFS node at " + repoRoot + "\n"); !r) return r;
  InitUndo undo(repoRoot);
  if (auto r = checkWritable(repoRoot); !r) return r;
  if (repo::fsrepo::IsInitialized(repoRoot)) return Err(errRepoExists());
  if (!conf) {
    auto c = config::Init(out, nBitsForKeypair);
    if (!c) return std::unexpected(c.error());
    conf = std::move(*c);
  }
  if (auto r = applyProfiles(*conf, confProfiles); !r) return r;
  if (auto r = repo::fsrepo::Init(repoRoot, *conf); !r) {
    undo.Run();
    return r;
  }
  Result<void> rest;
  if (!empty) rest = addDefaultAssets(out, repoRoot);
  if (rest) rest = initializeIpnsKeyspace(repoRoot);
  if (!rest) undo.Run();  // a half-made repository would block every later init
  return rest;
}

std::shared_ptr<cmds::Command> initCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Initializes ipfs config file.";
  c->Helptext.ShortDescription =
      "\nInitializes ipfs configuration files and generates a new keypair.\n\n"
      "If you are going to run IPFS in server environment, you may want to\n"
      "initialize it using 'server' profile.\n\n"
      "For the list of available profiles see 'ipfs config profile --help'\n\n"
      "ipfs uses a repository in the local file system. By default, the repo is\n"
      "located at ~/.ipfs. To change the repo location, set the $IPFS_PATH\n"
      "environment variable:\n\n"
      "    export IPFS_PATH=/path/to/ipfsrepo\n";
  c->Arguments = {cmds::EnableStdin(cmds::FileArg("default-config", false, false,
                                                  "Initialize with the given configuration."))};
  c->Options = {
      cmds::IntOption({"bits", "b", "Number of bits to use in the generated RSA private key."})
          .WithDefault(2048),
      cmds::BoolOption({"empty-repo", "e", "Don't add and pin help files to the local storage."}),
      cmds::StringOption({"profile", "p",
                          "Apply profile settings to config. Multiple profiles can be separated "
                          "by ','"}),
  };
  c->PreRun = [](cmds::Request&, const cmds::Environment& env) -> Result<void> {
    auto cctx = ContextOf(env);
    if (!cctx) return std::unexpected(cctx.error());
    auto held = repo::fsrepo::LockedByOtherProcess((*cctx)->ConfigRoot);
    if (!held) return std::unexpected(held.error());
    Log()->Info("checking if daemon is running...");
    if (*held) {
      Log()->Debug("ipfs daemon is running");
      return Err(cmds::WithClass(cmds::ErrorType::ErrClient,
                                 "ipfs daemon is running. please stop it to run this command"));
    }
    return {};
  };
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto cctx = ContextOf(env);
    if (!cctx) return std::unexpected(cctx.error());
    const bool empty = BoolOpt(req, "empty-repo").value_or(false);
    int bits = 2048;
    if (auto it = req.Options.find("bits"); it != req.Options.end()) {
      if (const int* b = it->second.As<int>()) bits = *b;
    }
    std::optional<config::Config> conf;
    if (req.Files) {
      auto it = req.Files->Entries();
      if (!it->Next()) {
        if (auto e = it->Err()) return std::unexpected(*e);
        return Err("file argument was nil");
      }
      auto file = std::dynamic_pointer_cast<files::File>(it->GetNode());
      if (!file || it->GetNode()->Kind() != files::NodeKind::File) {
        return Err("expected a regular file");
      }
      // A configuration file is small; refuse anything that is not.
      auto text = file->ReadAll(16u << 20);
      if (!text) return std::unexpected(text.error());
      config::Config c;
      if (auto r = platform::json::Unmarshal(*text, c); !r) return std::unexpected(r.error());
      conf = std::move(c);
    }
    const std::string* p = StringOpt(req, "profile");
    const std::string profiles = p ? *p : "";
    return doInit(std::cout, (*cctx)->ConfigRoot, empty, bits, profiles, std::move(conf));
  };
  return c;
}

}  // namespace ipfs::cmd::ipfs_run
