#include "engine/types/genesis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine/types/block_size.h"
#include "engine/types/codec.h"
#include "engine/types/time/time.h"
#include "engine/types/validator_set.h"
#include "platform/amino/amino.h"

namespace engine::types {

using platform::Err;

std::string GenesisValidator::String() const {
  return fmt::format("{{{} {} {} {}}}", Address.String(), PubKey ? PubKey->String() : "<nil>", Power,
                     Name);
}

platform::Result<void> GenesisDoc::ValidateAndComplete() {
  if (ChainID.empty()) return Err("genesis doc must include non-empty chain_id");
  if (static_cast<int64_t>(ChainID.size()) > kMaxChainIDLen) {
    return Err(fmt::format("chain_id in genesis doc is too long (max: {})", kMaxChainIDLen));
  }
  if (!ConsensusParams) {
    ConsensusParams = DefaultConsensusParams();
  } else if (auto r = ConsensusParams->Validate(); !r) {
    return r;
  }
  for (auto& v : Validators) {
    if (v.Power == 0) {
      return Err(fmt::format("the genesis file cannot contain validators with no voting power: {}",
                             v.String()));
    }
    // A validator without a key cannot be checked or used; refuse it instead of failing later.
    if (!v.PubKey) return Err(fmt::format("the genesis file contains a validator without pub_key: {}", v.String()));
    const libs::bytes::HexBytes addr = v.PubKey->Address();
    if (!v.Address.empty() && v.Address != addr) {
      return Err(fmt::format("incorrect address for validator {} in the genesis file, should be {}",
                             v.String(), addr.String()));
    }
    if (v.Address.empty()) v.Address = addr;
  }
  if (GenesisTime.IsZero()) GenesisTime = time::Now();
  return {};
}

platform::Bytes GenesisDoc::ValidatorHash() const {
  std::vector<ValidatorPtr> vals;
  vals.reserve(Validators.size());
  for (const auto& g : Validators) vals.push_back(Validator::New(g.PubKey, g.Power));
  return ValidatorSet::New(vals)->Hash();
}

platform::Result<void> GenesisDoc::SaveAs(const std::string& path) const {
  auto text = Cdc().MarshalJSONIndent(*this, "", "  ");
  if (!text) return std::unexpected(text.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < text->size()) {
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

platform::Result<GenesisDoc> GenesisDocFromJSON(std::string_view json) {
  GenesisDoc doc;
  if (auto r = Cdc().UnmarshalJSON(json, doc); !r) return std::unexpected(r.error());
  if (auto r = doc.ValidateAndComplete(); !r) return std::unexpected(r.error());
  return doc;
}

platform::Result<GenesisDoc> GenesisDocFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Err(platform::Error::Wrap(platform::Error(fmt::format("open {}: {}", path, std::strerror(errno))),
                                     "Couldn't read GenesisDoc file"));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return Err(platform::Error::Wrap(platform::Error(fmt::format("read {}: input/output error", path)),
                                     "Couldn't read GenesisDoc file"));
  }
  auto doc = GenesisDocFromJSON(buf.str());
  if (!doc) {
    return Err(platform::Error::Wrap(doc.error(), fmt::format("Error reading GenesisDoc at {}", path)));
  }
  return doc;
}

}  // namespace engine::types
