#include "engine/lite2/errors.h"

namespace engine::lite2 {

namespace {
constexpr const char* kCodespace = "lite2";
constexpr uint32_t kCodeOldHeaderExpired = 1;
constexpr uint32_t kCodeNewValSetCantBeTrusted = 2;
}  // namespace

platform::Error ErrOldHeaderExpired(const platform::gotext::Time& at, const platform::gotext::Time& now) {
  return platform::Error(kCodespace, kCodeOldHeaderExpired,
                         "old header has expired at " + at.String() + " (now: " + now.String() + ")");
}

bool IsErrOldHeaderExpired(const platform::Error& e) {
  return e.Is(platform::Error(kCodespace, kCodeOldHeaderExpired, ""));
}

platform::Error ErrNewValSetCantBeTrusted(const platform::Error& reason) {
  return platform::Error(kCodespace, kCodeNewValSetCantBeTrusted, "cant trust new val set: " + reason.Text());
}

bool IsErrNewValSetCantBeTrusted(const platform::Error& e) {
  return e.Is(platform::Error(kCodespace, kCodeNewValSetCantBeTrusted, ""));
}

}  // namespace engine::lite2
