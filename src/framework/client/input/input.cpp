#include "framework/client/input/input.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "framework/types/coin.h"

namespace framework::client::input {
namespace {

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// Reads a line from the terminal with echo off; echo comes back whatever happens.
platform::Result<std::string> ReadHidden() {
  termios old{};
  bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ok = bool(std::getline(std::cin, line));
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cerr << "\n";
  if (!ok) return platform::Err("EOF");
  return line;
}

}  // namespace

platform::Result<std::string> ReadLineFromBuf(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) || in.eof()) return platform::Err("EOF");
  return std::string(types::TrimSpace(line));
}

PasswordResult GetPassword(const std::string& prompt, std::istream& in) {
  platform::Result<std::string> pass;
  if (InputIsTerminal()) {
    std::cerr << prompt;
    pass = ReadHidden();
  } else {
    pass = ReadLineFromBuf(in);
  }
  if (!pass) return {"", pass.error()};
  if (pass->size() < MinPassLength) {
    return {*pass, platform::Error("password must be at least " + std::to_string(MinPassLength) + " characters")};
  }
  return {*pass, std::nullopt};
}

platform::Result<bool> GetConfirmation(const std::string& prompt, std::istream& in) {
  if (InputIsTerminal()) std::cout << prompt << " [y/N]: " << std::flush;
  auto line = ReadLineFromBuf(in);
  if (!line) return std::unexpected(line.error());
  if (line->empty()) return false;
  return (*line)[0] == 'y' || (*line)[0] == 'Y';
}

}  // namespace framework::client::input

namespace framework::client::input {

std::string ErrnoReason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = char(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

platform::Result<std::string> ReadFile(const std::string& path) {
  const auto reason = ErrnoReason;
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) return platform::Err("open " + path + ": " + reason(errno ? errno : ENOENT));
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return platform::Err("read " + path + ": " + reason(EISDIR));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return platform::Err("read " + path + ": " + reason(errno ? errno : EIO));
  return ss.str();
}

}  // namespace framework::client::input
