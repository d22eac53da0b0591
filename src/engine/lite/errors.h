// The error kinds of the light client. Each constructor wraps its kind under an empty message,
// so its text reads ": <kind text>"; callers recognise a kind only through the checks below,
// which look at the innermost cause of an error, however it was wrapped.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::lite::errors {

// "Commit not found by provider".
platform::Error ErrCommitNotFound();
bool IsErrCommitNotFound(const platform::Error& e);

// "Validator set is different. Got %X want %X".
platform::Error ErrUnexpectedValidators(platform::ByteView got, platform::ByteView want);

// "Validators are unknown or missing for chain %s and height %d".
platform::Error ErrUnknownValidators(const std::string& chainID, int64_t height);
bool IsErrUnknownValidators(const platform::Error& e);

}  // namespace engine::lite::errors
