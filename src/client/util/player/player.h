// The authorisation handed to the outside player and the start of the player.
//
// The signature is the lower-case hexadecimal HMAC-SHA256, keyed with the 32-character password
// (the characters of the 64-character group at positions 0, 2, ..., 62), over
// headerHash + ":" + unix seconds + ":" + player id. A player accepts a file when the signature
// matches and the time is within 300 seconds of its clock, and decrypts the copy with the group.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/process/process.h"

namespace client::util::player {

// Settings, safe to change and read from any thread. Defaults: the player program
// "util/player/vlc-3.0.8_New/vlc.exe" under the working directory and the id "zuln-player".
void SetPlayerPath(std::string path);
std::string PlayerPath();
void SetPlayerId(std::string id);
std::string PlayerId();

// The signature for `header_hash`, `group` and `unix_seconds`; a group that is not 64
// characters long is refused.
platform::Result<std::string> CreatePlayerSign(const std::string& header_hash,
                                               const std::string& group, int64_t unix_seconds);

// The player program to start: the setting, a relative path taken from the working folder
// (a bare name too: it names a file there, never one looked up in PATH).
std::string PlayerProgram();

// Starts the player with the file path, "--auth_time=" + time, "--auth_sign=" + sign and
// "--auth_passwd_group=" + group. A player that cannot be started is the error (at once, not as
// an exit status); the error never carries the arguments.
platform::Result<platform::process::Child> StartPlayer(const std::string& file_path, const std::string& time_text,
                                                       const std::string& sign, const std::string& group);

// Waits until a started player exits: an exit status other than 0 is the error.
platform::Result<void> WaitPlayer(platform::process::Child& player);

// StartPlayer, then WaitPlayer.
platform::Result<void> RunPlayer(const std::string& file_path, const std::string& time_text,
                                 const std::string& sign, const std::string& group);

}  // namespace client::util::player
