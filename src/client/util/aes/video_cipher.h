// The encrypted copy of a published video: the first 512 KiB (the whole file when shorter) is
// AES-256-CTR encrypted, the rest copied unchanged. The key is SHA-256 of the resource's
// 64-character password group; the initial counter block is the first 16 bytes of SHA-256 of
// the file's size in bytes written as decimal text. Counter mode makes the same operation undo
// itself, so `CopyVideoCipher` both encrypts and decrypts.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"

namespace client::util::aes {

inline constexpr size_t kVideoCipherHeader = 512 * 1024;

// How a copy that did not fail ended.
enum class CopyEnd { kDone, kStopped };

// Writes the transformed copy of `src` to `dst`. `dst` must not exist yet (nothing is
// overwritten); on any failure the partial copy is removed. A group that is not 64 characters
// long is refused.
//
// A copy of a large video takes a long time, and whoever waits for it may have to stop it:
// `stop`, when given, is asked before each chunk of `kVideoCipherHeader` bytes and before the
// final sync; once it answers true the copy ends with `CopyEnd::kStopped` and the partial copy
// removed, so nothing half-written is left under the destination's name.
platform::Result<CopyEnd> CopyVideoCipher(const std::string& src, const std::string& dst,
                                          const std::string& password_group,
                                          const std::function<bool()>& stop = {});

}  // namespace client::util::aes
