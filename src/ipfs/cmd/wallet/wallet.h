// The wallet address this node presents to its block-exchange peers: one process-wide text,
// empty at start, written by the client when an account is chosen and read by the block
// exchange each time it builds or sends a message. A write replaces the whole text and a read
// always sees one complete value, never parts of two. Any thread may call either.
//
// The address is a claim, not a proof: nothing signs it and no peer checks it.
#pragma once

#include <string>

namespace ipfs::cmd::wallet {

// The current address ("" until the client sets one).
std::string Wallet();
void SetWallet(std::string address);

}  // namespace ipfs::cmd::wallet
