// Prompts of the command line: a password (hidden on a terminal) and a yes/no confirmation.
// Any thread, but one reader stream per caller.
#pragma once

#include <istream>
#include <optional>
#include <string>

#include "platform/error.h"

namespace framework::client::input {

inline constexpr size_t MinPassLength = 8;

struct PasswordResult {
  std::string password;
  // A read failure (then the password is empty), or a password shorter than MinPassLength
  // ("password must be at least 8 characters", the password still given).
  std::optional<platform::Error> error;
};

// On a terminal the prompt goes to standard error and the answer is read without echo;
// otherwise one line is read from `in`.
PasswordResult GetPassword(const std::string& prompt, std::istream& in);

// On a terminal the prompt is printed as "<prompt> [y/N]: "; one line is read from `in` in any
// case. True when the trimmed answer starts with "y" or "Y".
platform::Result<bool> GetConfirmation(const std::string& prompt, std::istream& in);

// One line up to and including its line break, trimmed of white space at both ends; input that
// ends before a line break fails with "EOF".
platform::Result<std::string> ReadLineFromBuf(std::istream& in);

// The whole file a command was pointed at (a proposal file, a transaction file). Failures read
// "open <path>: <reason>" or "read <path>: <reason>", the reason in lower case as the system's
// other tools print it ("no such file or directory").
platform::Result<std::string> ReadFile(const std::string& path);

// The text of a system error number in that lower-case form ("no such file or directory"), for
// the "<op> <path>: <reason>" failures of the commands' other file operations.
std::string ErrnoReason(int err);

}  // namespace framework::client::input
