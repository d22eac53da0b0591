#include "engine/version/version.h"

namespace engine::version {

std::string Version() {
  std::string v = TMCoreSemVer;
  if (GitCommit[0] != '\0') v += std::string("-") + GitCommit;
  return v;
}

}  // namespace engine::version
