// Chain calls of complaints and votes, copyright mortgages, validators, folders, node
// authorisation, the newest block, the miner figures and the re-broadcast of a transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/chain/bridge.h"
#include "client/chain/records.h"

namespace client::chain {

struct ComplainReq {
  std::string datahash, author, productor, legalNumber, legalTime, complainInfor, complainAccount, accuseAccount,
      key_name, password;
};
// POST copyright/complain (`HttpCall`).
platform::Result<TxReply> CopyRightComplain(const Bridge& b, const ComplainReq& req);
// POST copyright/complainResponse (`HttpCall`).
platform::Result<TxReply> CopyRightComplainResponse(const Bridge& b, const std::string& datahash,
                                                    const std::string& status, const std::string& complain_id,
                                                    const std::string& statement, const std::string& accused,
                                                    const std::string& key_name, const std::string& password);
// POST copyright/complainVote (direct).
platform::Result<TxReply> CopyRightComplainVote(const Bridge& b, const std::string& vote_status,
                                                const std::string& complain_id, const std::string& voter,
                                                const std::string& key_name, const std::string& password);
// POST copyright/complain/copyrightIp (`HttpCall`).
platform::Result<CopyRightIpRes> CopyRightIp(const Bridge& b, const std::string& account, const std::string& key_name,
                                             const std::string& complain_id, const std::string& datahash,
                                             const std::string& complainant, const std::string& password);
// POST copyright/queryComplainInforByTxhash/{hash} (`HttpCall`): the first record, with both
// expiries set to the network's complaint period (GET copyright/complainPeriod, seconds).
platform::Result<Record> QueryCopyrightByTxHash(const Bridge& b, const std::string& hash);

// POST copyright/queryComplainListByAccount/{account}/{selector}/{page}/{size} (`HttpCall`).
platform::Result<Page<Record>> GetComplainList(const Bridge& b, const std::string& account,
                                               const std::string& selector, const std::string& page,
                                               const std::string& page_size);
// POST copyright/complainVoteListByComplainId/{id} (`HttpCall`).
platform::Result<Page<SingleVote>> GetVoteList(const Bridge& b, const std::string& complain_id);
// POST copyright/queryComplain/unresponse (`HttpCall`): each account with its count of unanswered
// complaints as decimal text ("0" where the chain writes the number 0); an undecodable answer is an
// empty map.
std::map<std::string, std::string> GetUnResponseComplain(const Bridge& b, const std::vector<std::string>& accounts);

// POST copyright/miningStage (`HttpCall`).
platform::Result<MortgageRageRes> GetCopyrightMortgage(const Bridge& b, const std::string& price);
// POST copyright/queryCopyrightMortgList (`HttpCall`): the account's mortgages; a total that is
// not a number is 0.
platform::Result<Page<CopyrightListRes>> GetCopyrightList(const Bridge& b, const std::string& account, int page,
                                                        int page_size);
// POST copyright/queryMortgRedeemList (`HttpCall`).
platform::Result<Page<CopyrightReleaseRes>> GetCopyrightReleaseList(const Bridge& b, const std::string& txhash, int page,
                                                               int page_size);
// POST copyright/mortgForCopyright (`HttpCall`); the raw log is not judged.
platform::Result<TxReply> RewardMortgage(const Bridge& b, const std::string& datahash, const std::string& account,
                                         const std::string& key_name, const std::string& password,
                                         const std::string& contribution, const std::string& fee);

// POST copyright/validator/info (`HttpCall`).
platform::Result<ValidatorInfor> QueryNodeInfo(const Bridge& b);
// POST copyright/validator/mortgMin (`HttpCall`).
platform::Result<ValidatorMortgInfor> QueryNodeMortgage(const Bridge& b);
// GET staking/validators/{operator} (`HttpCall`).
platform::Result<HeightResult> QueryValidatorInfor(const Bridge& b, const std::string& operator_address);
// GET slashing/validators/{key}/signing_info (`HttpCall`).
platform::Result<HeightResult> QueryValidatorSignInfor(const Bridge& b, const std::string& cons_pubkey);
// POST copyright/validator/{operator}/unjail (`HttpCall`).
platform::Result<TxReply> UnJailValidator(const Bridge& b, const std::string& account,
                                          const std::string& operator_address, const std::string& key_name,
                                          const std::string& password);
struct CreateValidatorReq {
  std::string account, cons_pubkey, denom, amount, key_name, password, name, identity, website, contact, details;
};
// POST copyright/validator/create (`HttpCall`).
platform::Result<TxReply> CreateValidator(const Bridge& b, const CreateValidatorReq& req);

// The folder operations (`HttpCall`); the answer's status is the caller's to judge.
platform::Result<RestApi> CreateDir(const Bridge& b, const std::string& account, const std::string& name,
                                    const std::string& parent_id, const std::string& is_buy);
platform::Result<RestApi> ModifyDir(const Bridge& b, const std::string& account, const std::string& name,
                                    const std::string& uid);
platform::Result<RestApi> DeleteDir(const Bridge& b, const std::string& account, const std::string& name,
                                    const std::string& uid);
platform::Result<RestApi> MoveCopyrightClassify(const Bridge& b, const std::string& classify_id,
                                                const std::string& to_classify_id, const std::string& copyright_id,
                                                const std::string& account, const std::string& is_buy);
// POST copyright/classify/queryClassifyAndCopyrightList (`HttpCall`): status "0" fails with its
// translated message.
platform::Result<ClassifyAndCopyrightList> QueryCopyrightListAndClassify(const Bridge& b, const std::string& account,
                                                                         const std::string& uid,
                                                                         const std::string& page,
                                                                         const std::string& page_size,
                                                                         const std::string& is_buy,
                                                                         const std::string& sort_type);

// POST copyright/activateCertNode (`HttpCall`): the certificate key itself is never sent.
platform::Result<TxReply> NodeAuthorize(const Bridge& b, const std::string& account, const std::string& sign,
                                        const std::string& message, const std::string& key_name,
                                        const std::string& passphrase, const std::string& cons_addr);
// POST copyright/queryCertNodeInfor (`HttpCall`).
platform::Result<AuthorizeInfor> QueryAuthorizeInfor(const Bridge& b, const std::string& sign,
                                                     const std::string& message);
// POST copyright/queryCertByConAddr (`HttpCall`).
platform::Result<std::string> QueryAuthorizeInforByConAddr(const Bridge& b, const std::string& cons_addr);

}  // namespace client::chain

namespace client::chain::block {
// GET blocks/latest (`HttpCall`): the newest block's header; failures logged.
platform::Result<BlockHeader> Info(const Bridge& b);
}  // namespace client::chain::block

namespace client::chain::miner {
// POST copyright/copyrightData (`HttpCall`): the account's figures.
platform::Result<InfoRes> Info(const Bridge& b, const std::string& account, const std::string& page_size);
}  // namespace client::chain::miner

namespace client::chain::tx {
// POST copyright/txretry/{hash} (`HttpCall`): the broadcast reply, not judged.
platform::Result<TxReply> Retry(const Bridge& b, const std::string& hash);
}  // namespace client::chain::tx
