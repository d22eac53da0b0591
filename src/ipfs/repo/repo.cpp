#include "ipfs/repo/repo.h"

#include <nlohmann/json.hpp>

namespace ipfs::repo {

const Error& ErrApiNotRunning() {
  static const auto* e = new Error("api not running");
  return *e;
}

const Error& ErrMockRepo() {
  static const auto* e = new Error("TODO: mock repo");
  return *e;
}

Mock::Mock(config::Config c, std::shared_ptr<platform::datastore::Datastore> d,
           std::shared_ptr<keystore::Keystore> k,
           std::shared_ptr<platform::filestore::FileManager> f)
    : C(std::make_shared<config::Config>(std::move(c))),
      D(std::move(d)),
      K(std::move(k)),
      F(std::move(f)) {}

Result<void> Mock::SetConfig(const config::Config& c) {
  *C = c;
  return {};
}
Result<std::string> Mock::BackupConfig(const std::string&) { return std::unexpected(ErrMockRepo()); }
Result<void> Mock::SetConfigKey(const std::string&, const nlohmann::ordered_json&) {
  return std::unexpected(ErrMockRepo());
}
Result<nlohmann::ordered_json> Mock::GetConfigKey(const std::string&) {
  return std::unexpected(ErrMockRepo());
}
Result<void> Mock::SetAPIAddr(const multiaddr::Multiaddr&) { return std::unexpected(ErrMockRepo()); }

// A shared entry: every operation but Close goes to the opened repository.
class OnlyOne::ref final : public Repo {
 public:
  ref(OnlyOne* parent, std::string key, std::shared_ptr<Repo> repo)
      : parent_(parent), key_(std::move(key)), repo_(std::move(repo)) {}

  Result<std::shared_ptr<config::Config>> Config() override { return repo_->Config(); }
  Result<void> SetConfig(const config::Config& c) override { return repo_->SetConfig(c); }
  Result<std::string> BackupConfig(const std::string& p) override { return repo_->BackupConfig(p); }
  Result<void> SetConfigKey(const std::string& k, const nlohmann::ordered_json& v) override {
    return repo_->SetConfigKey(k, v);
  }
  Result<nlohmann::ordered_json> GetConfigKey(const std::string& k) override {
    return repo_->GetConfigKey(k);
  }
  std::shared_ptr<platform::datastore::Datastore> Datastore() override { return repo_->Datastore(); }
  Result<uint64_t> GetStorageUsage() override { return repo_->GetStorageUsage(); }
  std::shared_ptr<keystore::Keystore> Keystore() override { return repo_->Keystore(); }
  std::shared_ptr<platform::filestore::FileManager> FileManager() override {
    return repo_->FileManager();
  }
  Result<void> SetAPIAddr(const multiaddr::Multiaddr& a) override { return repo_->SetAPIAddr(a); }
  Result<std::optional<platform::Bytes>> SwarmKey() override { return repo_->SwarmKey(); }
  Result<void> Close() override { return parent_->CloseRef(*this); }

 private:
  friend class OnlyOne;
  OnlyOne* parent_;
  std::string key_;
  uint32_t refs_ = 0;  // guarded by parent_->mu_
  std::shared_ptr<Repo> repo_;
};

Result<std::shared_ptr<Repo>> OnlyOne::Open(const std::string& key, const OpenFunc& open) {
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  if (it == active_.end()) {
    auto r = open();
    if (!r) return std::unexpected(r.error());
    it = active_.emplace(key, std::make_shared<ref>(this, key, std::move(*r))).first;
  }
  ++it->second->refs_;
  return std::shared_ptr<Repo>(it->second);
}

Result<void> OnlyOne::CloseRef(ref& r) {
  std::lock_guard lock(mu_);
  if (r.refs_ == 0) return {};  // closed more often than opened: nothing left to close
  if (--r.refs_ > 0) return {};
  // Keep the entry alive until its repository is closed; the caller holds it too.
  auto keep = active_.at(r.key_);
  active_.erase(r.key_);
  return r.repo_->Close();
}

}  // namespace ipfs::repo
