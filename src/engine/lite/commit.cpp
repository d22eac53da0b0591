#include "engine/lite/commit.h"

#include <fmt/format.h>

#include "engine/lite/errors.h"
#include "engine/types/validation.h"

namespace engine::lite {

using platform::Err;
using platform::Error;
using platform::Result;

namespace {
std::string Hex(platform::ByteView b) { return fmt::format("{:02X}", fmt::join(b, "")); }
bool Empty(const std::shared_ptr<engine::types::ValidatorSet>& s) { return !s || s->Size() == 0; }
}  // namespace

int64_t FullCommit::Height() const {
  if (!SignedHeader.Header) throw platform::Panic("should not happen");
  return SignedHeader.Header->Height;
}

const std::string& FullCommit::ChainID() const {
  if (!SignedHeader.Header) throw platform::Panic("should not happen");
  return SignedHeader.Header->ChainID;
}

Result<void> FullCommit::ValidateFull(const std::string& chainID) const {
  if (Empty(Validators)) return Err("need FullCommit.Validators");
  const auto* h = SignedHeader.Header.get();
  // A missing header or commit is refused by the signed header's own check below; the hashes
  // can only be compared when there is a header.
  if (h) {
    auto vh = Validators->Hash();
    if (platform::Bytes(h->ValidatorsHash) != vh) {
      return Err(fmt::format("header has vhash {} but valset hash is {}", Hex(h->ValidatorsHash), Hex(vh)));
    }
  }
  if (Empty(NextValidators)) return Err("need FullCommit.NextValidators");
  if (h) {
    auto nh = NextValidators->Hash();
    if (platform::Bytes(h->NextValidatorsHash) != nh) {
      return Err(
          fmt::format("header has next vhash {} but next valset hash is {}", Hex(h->NextValidatorsHash), Hex(nh)));
    }
  }
  if (auto r = SignedHeader.ValidateBasic(chainID); !r) return r;
  const auto& c = *SignedHeader.Commit;
  return engine::types::VerifyCommit(*Validators, h->ChainID, c.BlockID, h->Height, c);
}

BaseVerifier::BaseVerifier(std::string chainID, int64_t height, std::shared_ptr<engine::types::ValidatorSet> valset)
    : chainID_(std::move(chainID)), height_(height), valset_(std::move(valset)) {
  if (Empty(valset_)) throw platform::Panic("NewBaseVerifier requires a valid valset");
}

std::unique_ptr<BaseVerifier> NewBaseVerifier(std::string chainID, int64_t height,
                                              std::shared_ptr<engine::types::ValidatorSet> valset) {
  return std::make_unique<BaseVerifier>(std::move(chainID), height, std::move(valset));
}

Result<void> BaseVerifier::Verify(const engine::types::SignedHeader& sh) {
  // A signed header without its header or commit is refused by its own check.
  if (!sh.Header || !sh.Commit) {
    auto r = sh.ValidateBasic(chainID_);
    return Err(Error::Wrap(r ? Error("signed header is incomplete") : r.error(), "in verify"));
  }
  const auto& h = *sh.Header;
  if (h.ChainID != chainID_) {
    return Err(fmt::format("BaseVerifier chainID is {}, cannot verify chainID {}", chainID_, h.ChainID));
  }
  if (h.Height < height_) {
    return Err(fmt::format("BaseVerifier height is {}, cannot verify height {}", height_, h.Height));
  }
  auto want = valset_->Hash();
  if (platform::Bytes(h.ValidatorsHash) != want) {
    return Err(errors::ErrUnexpectedValidators(h.ValidatorsHash, want));
  }
  if (auto r = sh.ValidateBasic(chainID_); !r) return Err(Error::Wrap(r.error(), "in verify"));
  if (auto r = engine::types::VerifyCommit(*valset_, chainID_, sh.Commit->BlockID, h.Height, *sh.Commit); !r) {
    return Err(Error::Wrap(r.error(), "in verify"));
  }
  return {};
}

}  // namespace engine::lite
