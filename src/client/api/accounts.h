// The account and node route groups of the local API: settings, the two nodes' status and the
// seed connection, single tasks and the transaction retry, wallet accounts, balances and
// transfers, and the node authorisation with a certificate key.
//
// Each `Add...Handlers` puts its group's handlers into the set under "package.Name"; the
// handlers keep a reference to `s`, which must outlive the set. Passwords, mnemonics and keys
// that reach these handlers go on to the chain REST server only; none is ever logged.
//
// The helpers below the groups are the pure parts of the routes, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/routes.h"
#include "client/api/services.h"
#include "platform/error.h"

namespace client::api {

// config.GetConfig, config.GetNodeConfig, config.SetConfig, config.SetConfigs.
void AddConfigHandlers(HandlerSet& set, const Services& s);
// block.Info, block.TabCount, block.Peers, block.GetSeed, block.ConnectSeed,
// block.SeedConnectProcess, ipfs.Peers, ipfs.RepoStatus, ipns.Publish, ipns.Resolve, ipns.Down.
// The seed connection attempt runs on a thread owned by the group, joined when the set goes.
void AddBlockHandlers(HandlerSet& set, const Services& s);
// task.Info, tx.Tx, tx.ReTry.
void AddTaskHandlers(HandlerSet& set, const Services& s);
// The fifteen wallet routes and the nine balance, token and transfer routes of package account.
// A few helper threads of the group (started at the first use) ask a route's independent chain
// questions side by side; they are joined when the set goes.
void AddAccountHandlers(HandlerSet& set, const Services& s);
// authorize.NodeAuthorize, authorize.QueryNodeAuthorize,
// authorize.QueryNodeAuthorizeByConaddress.
void AddAuthorizeHandlers(HandlerSet& set, const Services& s);

namespace accounts {

// The alphabet of challenge messages: the lower-case letters, then the digits.
inline constexpr std::string_view kChallengeAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// `n` characters drawn uniformly from `alphabet` with the system's secure random source.
std::string RandomString(size_t n, std::string_view alphabet = kChallengeAlphabet);

// The 130 lower-case hexadecimal digits of the recoverable secp256k1 signature (r, s, recovery
// id) of the challenge digest of `message`, made with the certificate key given as 64
// hexadecimal digits. Fails for any other key text, zero, or a key not below the group order.
platform::Result<std::string> CertSign(std::string_view message, std::string_view key_hex);

// The words of `mnemonic` (split at each single blank) in a random order drawn from the secure
// random source; every word exactly once.
std::vector<std::string> ShuffleWords(std::string_view mnemonic);

// The remote height estimate: local height + floor(lag / 30), the lag being the block's age in
// seconds minus 30, rounded to one decimal.
double RemoteHeight(double local_height, double age_seconds);

// The answer of `/block/info`: zeros at a local height of 2 or less (or none known) without
// asking the chain; otherwise the newest block's height and the estimate, or the failure
// (the bridge's error, `ParseTimeErr`, `ParseFloatErr`).
struct HeightPair {
  double local = 0, remote = 0;
};
platform::Result<HeightPair> BlockInfo(std::optional<int64_t> local_height, const chain::Bridge* bridge,
                                       int64_t now_unix_nanos);

}  // namespace accounts

}  // namespace client::api
