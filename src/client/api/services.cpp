#include "client/api/services.h"

namespace client::api {

const util::plog::Logger& Services::Log() const {
  static const util::plog::Logger kStderr;
  return log ? *log : kStderr;
}

platform::Result<ipfs::api::RepoStat> Services::RepoStatus() const {
  if (!repo_status) return platform::Err("ipfs node not started");
  return repo_status();
}

platform::Result<ipfs::api::BandwidthStatus> Services::Bandwidth() const {
  if (!bandwidth) return platform::Err("ipfs node not started");
  return bandwidth();
}

}  // namespace client::api
