#include "client/api/services.h"

namespace client::api {

const util::plog::Logger& Services::Log() const {
  static const util::plog::Logger kStderr;
  return log ? *log : kStderr;
}

platform::Result<ipfs::api::RepoStat> Services::RepoStatus(const platform::concurrency::Context& ctx) const {
  if (!repo_status) return platform::Err("ipfs node not started");
  return repo_status(ctx);
}

platform::Result<ipfs::api::BandwidthStatus> Services::Bandwidth(const platform::concurrency::Context& ctx) const {
  if (!bandwidth) return platform::Err("ipfs node not started");
  return bandwidth(ctx);
}

}  // namespace client::api
