// Video files: the extensions the client treats as video, the probe through the outside video
// tool, and the header hash that identifies a file to the player.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace client::util::video {

// Lower-cased extension of the last path element, from its last "." ("" when none).
std::string Ext(std::string_view name);

// One of the 41 video extensions (.mp4, .mkv, ...), compared in lower case.
bool IsVideo(std::string_view name);
// One of the encrypted-copy extensions: a video extension with "c" after the point (.cmp4).
bool IsCryptoVideo(std::string_view name);
// `name` with its video extension turned into the encrypted-copy extension ("a.MP4" ->
// "a.cmp4"); other names are returned unchanged.
std::string CryptoVideoName(std::string_view name);

// The video tool's path. Defaults to "util/ffmpeg32.exe" under the working directory; when that
// default does not exist, "ffmpeg" from PATH is used. Safe to call from any thread.
void SetToolPath(std::string path);
std::string ToolPath();

// Runs the video tool with "-i" and `path` and answers whether its combined output reports a
// video stream ("Video: "). The tool's exit status 1 is its normal answer without an output
// file; failing to start it, or any other non-zero status, is the error.
platform::Result<bool> CheckVideo(const std::string& path);

// MD5 of the file's first 512 KiB, a shorter file counting as zero-filled to 512 KiB; 32
// lower-case hexadecimal digits.
platform::Result<std::string> GetHeaderHash(const std::string& path);

}  // namespace client::util::video
