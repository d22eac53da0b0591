// The genesis of a first start: a local network of one validator, this node, bonded by one
// genesis transaction that a new genesis account signs. The account's key goes into the wallet
// store; its mnemonic and password go to a file only the owner may read, never to a log.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/node/chain_node.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/privval/write_file_atomic.h"
#include "engine/types/genesis.h"
#include "framework/codec/codec.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/crypto/keys/types.h"
#include "framework/x/auth/types/account.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/genutil/genutil.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/msgs.h"
#include "platform/crypto/bip39.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/time.h"

namespace chain::node {

namespace fs = std::filesystem;
namespace ft = framework::types;
namespace auth = framework::x::auth::types;
namespace staking = framework::x::staking::types;
using ojson = nlohmann::ordered_json;

namespace {
constexpr const char* kGenesisAccountName = "genesis";
constexpr int64_t kGenesisCoins = 21'000'000'000'000;  // 21,000,000 kqz in base units
constexpr int64_t kSelfDelegation = 1'000'000'000'000;  // 1,000,000 kqz in base units

ojson ParseOrdered(const std::string& text) { return ojson::parse(text); }
}  // namespace

platform::Result<GenesisAccount> WriteLocalGenesis(const engine::config::Config& config, const std::string& chainId,
                                                   const std::string& nodeID,
                                                   const engine::crypto::PubKeyPtr& valPubKey, int64_t complainPeriod) {
  // The genesis account: a new mnemonic, its key in the wallet store under a new password.
  auto entropy = platform::crypto::bip39::NewEntropy(256);
  if (!entropy) return std::unexpected(entropy.error());
  auto mnemonic = platform::crypto::bip39::NewMnemonic(*entropy);
  if (!mnemonic) return std::unexpected(mnemonic.error());
  auto pwBytes = platform::crypto::bip39::NewEntropy(128);
  if (!pwBytes) return std::unexpected(pwBytes.error());
  const std::string password = platform::encoding::HexEncode(*pwBytes);
  auto wallets = framework::crypto::keys::NewAccountManage("zuln", config.RootDir);
  if (!wallets) return std::unexpected(wallets.error());
  auto account = (*wallets)->CreateAccount(kGenesisAccountName, *mnemonic, password);
  if (!account) return std::unexpected(account.error());
  const auto keyAddr = (*account)->PubKey->Address();
  const ft::AccAddress accAddr(platform::Bytes(keyAddr.begin(), keyAddr.end()));

  const std::string secretPath = (fs::path(config.RootDir) / "config" / "genesis_account.txt").string();
  const std::string secret = fmt::format("name: {}\naddress: {}\npassword: {}\nmnemonic: {}\n", kGenesisAccountName,
                                         accAddr.String(), password, *mnemonic);
  if (auto w = engine::privval::WriteFileAtomic(secretPath, platform::AsBytes(secret), 0600); !w) {
    return std::unexpected(w.error());
  }

  // The genesis transaction: the account creates this node's validator with its self-bond.
  const std::string memo = fmt::format("{}@127.0.0.1:{}", nodeID, [&] {
    auto colon = config.P2P->ListenAddress.rfind(':');
    return colon == std::string::npos ? std::string("26656") : config.P2P->ListenAddress.substr(colon + 1);
  }());
  auto msg = std::make_shared<staking::MsgCreateValidator>(staking::NewMsgCreateValidator(
      ft::ValAddress(platform::Bytes(accAddr.Bytes().begin(), accAddr.Bytes().end())), valPubKey,
      ft::NewInt64Coin("kqz", kSelfDelegation), staking::NewDescription(config.Moniker, "", "", "", ""),
      staking::NewCommissionRates(ft::Dec::NewDecWithPrec(1, 1), ft::Dec::NewDecWithPrec(2, 1),
                                  ft::Dec::NewDecWithPrec(1, 2)),
      ft::Int::NewInt(1)));
  std::vector<ft::MsgPtr> msgs{msg};
  auth::StdTx tx = auth::NewStdTx(msgs, auth::NewStdFee(200000, ft::Coins{}), {}, memo);
  const auto signBytes = auth::StdSignBytes(chainId, 0, 0, tx.Fee, tx.Msgs, tx.Memo);
  auto sig = (*account)->Sign(signBytes, password);
  if (!sig) return std::unexpected(sig.error());
  tx.Signatures.push_back(auth::StdSignature{(*account)->PubKey, *sig});
  auto txJSON = framework::x::genutil::ModuleCdc().MarshalJSON(tx);
  if (!txJSON) return std::unexpected(txJSON.error());

  std::shared_ptr<const auth::Account> genAcc = std::make_shared<auth::BaseAccount>(
      auth::NewBaseAccount(accAddr, ft::NewCoins({ft::NewInt64Coin("kqz", kGenesisCoins)}), nullptr, 0, 0));
  auto accJSON = auth::ModuleCdc().MarshalJSON(genAcc);
  if (!accJSON) return std::unexpected(accJSON.error());

  ojson appState;
  appState["supply"] = {{"supply", ojson::array()}};
  appState["genutil"] = {{"gentxs", ojson::array({ParseOrdered(*txJSON)})}};
  appState["copyright"] = {{"account_records", ojson::array()}};
  if (complainPeriod > 0) appState["copyright"]["complain_period"] = std::to_string(complainPeriod);
  appState["params"] = nullptr;
  ojson dist;
  dist["params"] = {{"community_tax", "0.500000000000000000"},
                    {"community_account", accAddr.String()},
                    {"base_proposer_reward", "0.010000000000000000"},
                    {"bonus_proposer_reward", "0.040000000000000000"},
                    {"withdraw_addr_enabled", true}};
  dist["fee_pool"] = {{"community_pool", ojson::array()}};
  dist["delegator_withdraw_infos"] = ojson::array();
  dist["previous_proposer"] = "";
  dist["outstanding_rewards"] = ojson::array();
  dist["validator_accumulated_commissions"] = ojson::array();
  dist["validator_historical_rewards"] = ojson::array();
  dist["validator_current_rewards"] = ojson::array();
  dist["delegator_starting_infos"] = ojson::array();
  dist["validator_slash_events"] = ojson::array();
  appState["distribution"] = dist;
  appState["slashing"] = {{"params",
                           {{"signed_blocks_window", "100"},
                            {"min_signed_per_window", "0.500000000000000000"},
                            {"downtime_jail_duration", "86400000000000"},
                            {"slash_fraction_double_sign", "0.050000000000000000"},
                            {"slash_fraction_downtime", "0.010000000000000000"}}},
                          {"signing_infos", ojson::object()},
                          {"missed_blocks", ojson::object()}};
  appState["auth"] = {{"params",
                       {{"max_memo_characters", "256"},
                        {"tx_sig_limit", "7"},
                        {"tx_size_cost_per_byte", "10"},
                        {"sig_verify_cost_ed25519", "590"},
                        {"sig_verify_cost_secp256k1", "1000"}}},
                      {"accounts", ojson::array({ParseOrdered(*accJSON)})}};
  appState["staking"] = {{"params",
                          {{"unbonding_time", "1814400000000000"},
                           {"max_validators", 100},
                           {"max_entries", 7},
                           {"historical_entries", 0},
                           {"bond_denom", "kqz"}}},
                         {"last_total_power", "0"},
                         {"last_validator_powers", nullptr},
                         {"validators", nullptr},
                         {"delegations", nullptr},
                         {"unbonding_delegations", nullptr},
                         {"redelegations", nullptr},
                         {"exported", false}};
  appState["bank"] = {{"send_enabled", true}};

  ojson doc;
  doc["genesis_time"] = platform::gotext::Time::Now().UTC().Format(platform::gotext::kRFC3339Nano);
  doc["chain_id"] = chainId;
  doc["consensus_params"] = {
      {"block", {{"max_bytes", "22020096"}, {"max_gas", "-1"}, {"time_iota_ms", "1000"}}},
      {"evidence", {{"max_age_num_blocks", "100000"}, {"max_age_duration", "172800000000000"}}},
      {"validator", {{"pub_key_types", ojson::array({"ed25519"})}}}};
  doc["app_hash"] = "";
  doc["app_state"] = appState;

  const std::string genesisPath = config.GenesisFile();
  auto gen = engine::types::GenesisDocFromJSON(doc.dump());
  if (!gen) return platform::Err("Error reading GenesisDoc at " + genesisPath);
  if (auto r = framework::x::genutil::ExportGenesisFile(*gen, genesisPath); !r) {
    return std::unexpected(platform::Error::Wrap(r.error(), "Failed to export gensis file"));
  }
  return GenesisAccount{kGenesisAccountName, accAddr.String()};
}

}  // namespace chain::node
