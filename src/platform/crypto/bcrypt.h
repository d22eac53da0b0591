// bcrypt (the "$2a$" form): the expensive Blowfish key schedule over a password of up to 72
// bytes (longer ones are cut there) with a 16-byte salt and a cost of 4 to 31, written as the
// standard 60-character text "$2a$" cost "$" salt (22 characters) hash (31 characters) in
// bcrypt's own Base64 alphabet.
//
// bcrypt is slow on purpose (cost 12 takes about a quarter of a second), so every computation
// takes a permit of one process-wide bounded pool first: at most one computation per core runs
// at a time and further callers wait their turn on their own thread. A burst of requests then
// queues instead of starving the machine. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::crypto::bcrypt {

inline constexpr int MinCost = 4;
inline constexpr int MaxCost = 31;
inline constexpr size_t SaltLen = 16;

// The hash text of `password` under `salt` and `cost`. Fails with "salt len must be 16" for
// another salt length and "crypto/bcrypt: cost N is outside allowed range (4,31)".
Result<std::string> Hash(ByteView password, ByteView salt, int cost);

// As Hash with 16 fresh random salt bytes.
Result<std::string> GenerateFromPassword(ByteView password, int cost);

// Succeeds when `hashed` is the hash text of `password`. Text that is not a bcrypt hash fails
// ("crypto/bcrypt: hashedSecret too short to be a bcrypted password", or a version, cost or
// salt error); a different password fails with
// "crypto/bcrypt: hashedPassword is not the hash of the given password".
Result<void> CompareHashAndPassword(std::string_view hashed, ByteView password);

// The number of computations that may run at once (the core count, at least 1).
size_t PoolSize();

}  // namespace platform::crypto::bcrypt
