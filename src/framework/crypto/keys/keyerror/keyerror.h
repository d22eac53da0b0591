// The two typed key errors: a key that is not found (code 1, "Key <name> not found") and a
// wrong password (code 2, "invalid account password"). They carry the codespace "keyerror" so
// that callers can tell them apart by code. Values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace framework::crypto::keys::keyerror {

inline constexpr const char* Codespace = "keyerror";
inline constexpr uint32_t CodeKeyNotFound = 1;
inline constexpr uint32_t CodeWrongPassword = 2;

platform::Error NewErrKeyNotFound(const std::string& name);
platform::Error NewErrWrongPassword();

// True when the error (or one it wraps) is of that kind.
bool IsErrKeyNotFound(const platform::Error& e);
bool IsErrWrongPassword(const platform::Error& e);

}  // namespace framework::crypto::keys::keyerror
