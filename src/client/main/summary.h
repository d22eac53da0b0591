// The short block of lines the program writes on standard output once everything runs: the
// chain and its height, every listener with its address, the working and data folders, the log
// files, and on a first start the file that holds the genesis account. It names files, never
// what they hold: no key, password or mnemonic is part of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace client::main {

struct RunningSummary {
  std::string chain_id;
  int64_t height = 0;
  // What listens, in the order shown: a name and its address ("127.0.0.1:8000").
  std::vector<std::pair<std::string, std::string>> listeners;
  std::string work_dir;
  std::string data_dir;
  std::string ipfs_repo;
  std::vector<std::string> logs;
  // Set on a first start only: where the genesis account's key and mnemonic were written.
  std::string genesis_account_file;
};

// The block, lines ending in "\n".
std::string FormatRunningSummary(const RunningSummary& s);

}  // namespace client::main
