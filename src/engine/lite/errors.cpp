#include "engine/lite/errors.h"

#include <fmt/format.h>

namespace engine::lite::errors {

namespace {
constexpr const char* kCodespace = "lite";
enum : uint32_t { kCommitNotFound = 1, kUnexpectedValidators = 2, kUnknownValidators = 3 };

bool RootIs(const platform::Error& e, uint32_t code) {
  const auto& root = e.Root();
  return root.Codespace() == kCodespace && root.Code() == code;
}

std::string Hex(platform::ByteView b) { return fmt::format("{:02X}", fmt::join(b, "")); }
}  // namespace

platform::Error ErrCommitNotFound() {
  return platform::Error::Wrap(platform::Error(kCodespace, kCommitNotFound, "Commit not found by provider"), "");
}

bool IsErrCommitNotFound(const platform::Error& e) { return RootIs(e, kCommitNotFound); }

platform::Error ErrUnexpectedValidators(platform::ByteView got, platform::ByteView want) {
  return platform::Error::Wrap(
      platform::Error(kCodespace, kUnexpectedValidators,
                      fmt::format("Validator set is different. Got {} want {}", Hex(got), Hex(want))),
      "");
}

platform::Error ErrUnknownValidators(const std::string& chainID, int64_t height) {
  return platform::Error::Wrap(
      platform::Error(kCodespace, kUnknownValidators,
                      fmt::format("Validators are unknown or missing for chain {} and height {}", chainID, height)),
      "");
}

bool IsErrUnknownValidators(const platform::Error& e) { return RootIs(e, kUnknownValidators); }

}  // namespace engine::lite::errors
