// The querier of the "copyright" query route ("custom/copyright/<endpoint>/<argument>..."). Each
// endpoint answers in the form its callers read: the codec's JSON (some indented), a JSON string,
// plain text or the raw stored bytes. A record that is not stored answers its empty form, never
// an error; an unknown endpoint or a missing argument answers the unknown-request error.
#pragma once

#include <memory>

#include "chain/node/keeper/keeper.h"
#include "framework/types/tx_msg.h"

namespace chain::node::keeper {

inline constexpr const char* QueryCopyright = "copyright";
inline constexpr const char* QueryCopyrightBonusExtrainfor = "copyrightBonusExtrainfor";
inline constexpr const char* QueryPubCount = "pubCount";
inline constexpr const char* QueryBindInfo = "bindinfo";
inline constexpr const char* QueryCopyrightComplain = "copyrighgtComplain";
inline constexpr const char* QueryVoteInfo = "voteinfo";
inline constexpr const char* QueryCopyrightIp = "copyrightIp";
inline constexpr const char* QueryAuthorizePubKeyExist = "authorizePubKeyExist";
inline constexpr const char* QueryAuthorizePubKey = "authorizePubKey";
inline constexpr const char* QueryAuthorizeByConAddr = "authorizeByConAddr";
inline constexpr const char* QueryMiningStage = "miningStage";
inline constexpr const char* QueryMortgAmount = "mortgAmount";
inline constexpr const char* QueryCopyrightMortgageInfor = "copyrightMortgageInfor";
inline constexpr const char* QueryMortgAccount = "mortgAccount";
inline constexpr const char* QueryMortgAccountDay = "mortgAccountDay";
// The network's complaint answer and voting period in seconds, as decimal text.
inline constexpr const char* QueryComplainPeriod = "complainPeriod";

framework::types::Querier NewQuerier(std::shared_ptr<const Keeper> k);

}  // namespace chain::node::keeper
