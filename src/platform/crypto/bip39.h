// BIP-39 mnemonics with the English word list: entropy to words with the SHA-256 checksum,
// words back to entropy with the checksum checked, and the 64-byte seed (PBKDF2-HMAC-SHA512,
// 2048 iterations, salt "mnemonic" followed by the passphrase). Pure functions apart from the
// random source of NewEntropy; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::crypto::bip39 {

// `bits` random bits; bits must be a multiple of 32 from 128 to 256, else
// "Entropy length must be [128, 256] and a multiple of 32".
Result<Bytes> NewEntropy(int bits);

// Whether `word` is in the English word list.
bool IsEnglishWord(std::string_view word);

// The words of `entropy` (16 to 32 bytes, a multiple of 4) joined by single blanks.
Result<std::string> NewMnemonic(ByteView entropy);

// The entropy of a mnemonic of 12, 15, 18, 21 or 24 words separated by blanks: a word outside
// the list or another word count fails with "Invalid mnemonic"; a wrong checksum with "Checksum incorrect".
Result<Bytes> MnemonicToEntropy(std::string_view mnemonic);

// The seed of a mnemonic that MnemonicToEntropy accepts (its error otherwise).
Result<Bytes> NewSeedWithErrorChecking(std::string_view mnemonic, std::string_view passphrase);

// The seed without any check of the words.
Bytes NewSeed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace platform::crypto::bip39
