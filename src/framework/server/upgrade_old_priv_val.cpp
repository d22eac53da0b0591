#include "framework/server/upgrade_old_priv_val.h"

#include <filesystem>

#include "engine/config/config.h"
#include "engine/privval/file_pv.h"

namespace framework::server {

void UpgradeOldPrivValFile(const engine::config::Config& config) {
  const std::string old_path = config.OldPrivValidatorFile();
  std::error_code ec;
  if (!std::filesystem::exists(old_path, ec)) return;
  auto old = engine::privval::LoadOldFilePV(old_path);
  if (!old) return;
  old->Upgrade(config.PrivValidatorKeyFile(), config.PrivValidatorStateFile());
}

}  // namespace framework::server
