#include "ipfs/core/commands/repoconfig.h"

#include <filesystem>
#include <map>

#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/repo/fsrepo/fsrepo.h"

namespace ipfs::core::commands {

std::unique_lock<std::mutex> lockRepoConfig(const std::string& root) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by registryMu
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(root, ec).string();
  if (ec || key.empty()) key = root;
  std::mutex* mu;
  {
    std::lock_guard l(registryMu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock(*mu);
}

Result<std::string> configRoot(const cmds::Environment& env) {
  return cmdenv::GetConfigRoot(env);
}

Result<void> withRepo(const std::string& root,
                      const std::function<Result<void>(repo::Repo&)>& fn) {
  auto lock = lockRepoConfig(root);
  auto r = repo::fsrepo::Open(root);
  if (!r) return std::unexpected(r.error());
  auto result = fn(**r);
  auto closed = (*r)->Close();
  if (!result) return result;
  return closed;
}

}  // namespace ipfs::core::commands
