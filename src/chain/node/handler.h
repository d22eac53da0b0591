// The copyright module's message handler and the handler functions it dispatches to.
//
// Every handler function takes the request context of the message (the block's delivery context
// or a simulation's), the module keeper and the concrete message, and answers a result that
// carries the block's whole event list, or an error. Each one records its outcome as events on
// the context's event manager with the transaction hash as the first attribute; a failed
// message's writes are undone by the base application, its failure event stays.
//
// All of these run only on the application's one execution path (the in-process client's lock).
#pragma once

#include <string>
#include <string_view>

#include "chain/node/index_batch.h"
#include "chain/node/keeper/keeper.h"
#include "chain/node/types/msgs.h"
#include "framework/types/context.h"
#include "framework/types/events.h"
#include "framework/types/tx_msg.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace chain::node {

using HandlerResult = platform::Result<framework::types::Result>;
using framework::types::Context;
namespace t = chain::node::types;

// Upper-case hexadecimal SHA-256 of the transaction bytes the context carries (64 digits).
std::string formatTxHash(platform::ByteView txBytes);
// The keyless escrow account of a text: bech32 "zuln" of the first 20 bytes of SHA-256 of the
// text's bytes, unchanged (case-sensitive).
platform::Result<std::string> GetTxHashAccount(std::string_view text);

// The file tree in its plain JSON form, as the index stores it: {"is_dir", "size" (a number),
// "name", "content"}, a leaf's content null.
platform::Result<std::string> FilesJSON(const t::Files& files);

// The message handler registered for the route "copyright": dispatches on the message type in
// the fixed order; other messages fail with sdk code 6 "Unrecognized copyright Msg type: <type>".
framework::types::Handler NewHandler(const keeper::Keeper& k);

// --- registration, editing, deletion and transfer
HandlerResult handleCopyrightCreate(Context ctx, const keeper::Keeper& k, const t::MsgCreateCopyright& msg);
HandlerResult handleCopyrightEditor(Context ctx, const keeper::Keeper& k, const t::MsgEditorCopyright& msg);
HandlerResult handleCopyrightDelete(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightDelete& msg);
HandlerResult handleCopyrightTransfer(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightTransfer& msg);

// --- binding and certificate-node activation
HandlerResult handleAccountBind(Context ctx, const keeper::Keeper& k, const t::MsgAccountBind& msg);
HandlerResult handleAuthorizeAccount(Context ctx, const keeper::Keeper& k, const t::MsgAuthorizeAccount& msg);

// --- purchases and the revenue split
HandlerResult handleCopyrightDown(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightDown& msg);
HandlerResult handleCopyrightDownAndBonus(Context ctx, const keeper::Keeper& k,
                                          const t::MsgCopyrightDownAndBonus& msg);

// --- complaints
HandlerResult handleCopyrightComplain(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightComplain& msg);
HandlerResult handleCopyrightComplainResponse(Context ctx, const keeper::Keeper& k,
                                              const t::MsgCopyrightComplainResponse& msg);
HandlerResult handleCopyrightComplainVote(Context ctx, const keeper::Keeper& k,
                                          const t::MsgCopyrightComplainVote& msg);

// --- mortgage
HandlerResult handleMsgMortgageNew(Context ctx, const keeper::Keeper& k, const t::MsgMortgage& msg);

// --- validators, delegations and rewards
HandlerResult handleCopyrightDelegate(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightDelegate& msg);
HandlerResult handleCopyrightUndelegate(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightUndelegate& msg);
HandlerResult handleMsgCopyrightWithdrawDelegatorReward(Context ctx, const keeper::Keeper& k,
                                                        const t::MsgCopyrightWithdrawDelegatorReward& msg);
HandlerResult handleMsgCopyrightWithdrawValidatorCommission(Context ctx, const keeper::Keeper& k,
                                                            const t::MsgCopyrightWithdrawValidatorCommission& msg);
HandlerResult handleMsgUnjail(Context ctx, const keeper::Keeper& k, const t::MsgUnjail& msg);
HandlerResult handleMsgCreateValidator(Context ctx, const keeper::Keeper& k,
                                       const t::MsgCopyrightCreateValidator& msg);
HandlerResult handleMsgWithdrawCommunityReward(Context ctx, const keeper::Keeper& k,
                                               const t::MsgWithdrawCommunityReward& msg);

// --- begin block of height H, on the context of H-1: PayRecordedDues, then the replay of H-1,
// then ComplainSettlement, then MortgageRelease, then the modules.
// Pays the revenue-split dues that the previous block's purchases recorded, in transaction order
// then receiver text in byte order, and clears the record; a due the payer cannot cover fails
// alone. Outcomes go to the index through `batch` (may be null in tests), each numbered with its
// split's position among the splits of its transaction.
void PayRecordedDues(Context ctx, const keeper::Keeper& k, IndexBatch* batch);
// Settles every pending complaint whose deadline has come (block time).
void ComplainSettlement(Context ctx, const keeper::Keeper& k, IndexBatch* batch);
// Releases every open mortgage whose lock period has passed (block time).
void MortgageRelease(Context ctx, const keeper::Keeper& k, IndexBatch* batch);

}  // namespace chain::node
