// Recovery of the signer of a certificate activation message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace chain::util {

// The signer of `sign` over `message`: the digest is Keccak-256 of the lower-case hexadecimal
// text of the lower-cased message's bytes; `sign` (lower-cased) is the hexadecimal text of a
// 65-byte recoverable secp256k1 signature (r, s, recovery id 0 to 3). Answers (true, the 40 lower-case hexadecimal digits of the last 20 bytes of
// Keccak-256 of the uncompressed public key's X and Y), or (false, "") when the signature text is
// not hexadecimal, has another length, or recovers no key. Any thread.
std::pair<bool, std::string> PricheckSign(std::string_view message, std::string_view sign);

// The digest PricheckSign recovers the signer from, for signers that make such signatures.
std::string PricheckDigestHex(std::string_view message);

}  // namespace chain::util
