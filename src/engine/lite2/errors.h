// The two verification failures that the light client acts on. Each is an Error whose kind is
// carried by a code in the "lite2" codespace, so a caller tells them apart by kind however the
// error was wrapped afterwards, never by text.
#pragma once

#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::lite2 {

// "old header has expired at <At> (now: <Now>)": the trusted header's trusting period ended at
// At, so nothing can be verified from it any more.
platform::Error ErrOldHeaderExpired(const platform::gotext::Time& at, const platform::gotext::Time& now);
bool IsErrOldHeaderExpired(const platform::Error& e);

// "cant trust new val set: <reason>": the trusted validators signed too little of a
// non-adjacent header; the reason is the commit check's ErrNotEnoughVotingPowerSigned.
platform::Error ErrNewValSetCantBeTrusted(const platform::Error& reason);
bool IsErrNewValSetCantBeTrusted(const platform::Error& e);

}  // namespace engine::lite2
