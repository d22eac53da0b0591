// Registration, editing, deletion and coin transfer.
#include <fmt/format.h>

#include "chain/node/handler.h"
#include "chain/node/handler_util.h"
#include "chain/node/types/errors.h"
#include "chain/util/times.h"
#include "framework/types/errors/errors.h"
#include "platform/json/writer.h"

namespace chain::node {

namespace errs = framework::types::errors;
using detail::Emit;
using detail::Fail;
using detail::FirstStand;
using framework::types::AccAddressFromBech32;

namespace {

void WriteFiles(platform::json::Writer& w, const t::Files& f) {
  w.BeginObject();
  w.Key("is_dir");
  w.Bool(f.IsDir);
  w.Key("size");
  w.Int(f.Size);
  w.Key("name");
  w.String(f.Name);
  w.Key("content");
  // A tree decoded from the wire holds no list where it has no entries: it writes as null.
  if (f.Content.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : f.Content) WriteFiles(w, c);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

// The file tree in its plain JSON form, as the index stores it.
platform::Result<std::string> FilesJSON(const t::Files& files) {
  platform::json::Writer w;
  WriteFiles(w, files);
  return w.Finish();
}

HandlerResult handleCopyrightCreate(Context ctx, const keeper::Keeper& k, const t::MsgCreateCopyright& msg) {
  static constexpr std::string_view kType = "copyright-create";
  const std::string txhash = detail::TxHashOf(ctx);
  if (k.IsDataHashPresent(ctx, msg.DataHash)) {
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(t::ErrDataHashHasExist, msg.DataHash)));
  }
  (void)k.CreateCopyright(ctx, msg.DataHash, msg.PreHash, msg.ResourceType, msg.Name, msg.Price, msg.UploadPrice,
                          msg.Creator, msg.Files_, msg.Size, msg.CreateTime, msg.FinishTime, msg.PublishTime,
                          msg.ChargeRate, msg.Ip, msg.Fee, msg.Author, msg.OriginDataHash, msg.Ext);
  k.SetCopyrightIp(ctx, msg.DataHash, msg.Ip, msg.Creator);
  k.SetCopyrightOriginDataHash(ctx, msg.OriginDataHash, msg.Creator);
  // The publication day is chain state: every node must count it under the same day, so it
  // is the block time's date in the network's fixed zone, not a time the sender chose.
  (void)k.UploadSpace(ctx, util::DayString(ctx.BlockTime().seconds));

  auto escrowText = GetTxHashAccount(msg.DataHash);
  if (!escrowText) return platform::Err(Fail(ctx, kType, txhash, escrowText.error(), "GetTxHashAccount error"));
  auto escrow = AccAddressFromBech32(*escrowText);
  if (auto r = k.CoinKeeper().SendCoins(ctx, msg.Creator, escrow ? *escrow : framework::types::AccAddress(),
                                        msg.UploadPrice);
      !r) {
    return platform::Err(Fail(ctx, kType, txhash, r.error(), "SendCoins error"));
  }
  auto files = FilesJSON(msg.Files_);
  if (!files) {
    return platform::Err(Fail(ctx, kType, txhash, platform::Error::Wrap(files.error(), "files for json error"),
                              "files for json error"));
  }
  const auto price = FirstStand(msg.Price);
  const auto publishPrice = FirstStand(msg.UploadPrice);
  Emit(ctx, std::string(kType),
       {{"txhash", txhash},
        {"datahash", msg.DataHash},
        {"prehash", msg.PreHash},
        {"resourceType", msg.ResourceType},
        {"price", price.Amount},
        {"creator", msg.Creator.String()},
        {"title", msg.Name},
        {"files", *files},
        {"size", std::to_string(msg.Size)},
        {"creteTime", std::to_string(msg.CreateTime)},
        {"password", msg.Password},
        {"token", price.Denom},
        {"rate", msg.ChargeRate},
        {"fee", msg.Fee},
        {"author", msg.Author},
        {"finish_time", std::to_string(msg.FinishTime)},
        {"publish_time", std::to_string(msg.PublishTime)},
        {"origin_datahash", msg.OriginDataHash},
        {"ext", msg.Ext},
        {"publish_price", publishPrice.Amount},
        {"to", *escrowText}});
  return detail::BlockResult(ctx);
}

HandlerResult handleCopyrightEditor(Context ctx, const keeper::Keeper& k, const t::MsgEditorCopyright& msg) {
  static constexpr std::string_view kType = "copyright-editor";
  const std::string txhash = detail::TxHashOf(ctx);
  if (!k.IsDataHashPresent(ctx, msg.DataHash)) {
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(t::ErrDataHashDoesNotExist, msg.DataHash)));
  }
  if (!k.GetCopyright(ctx, msg.DataHash).Creator.Equals(msg.Creator)) {
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(t::ErrDataHashCreator, msg.DataHash)));
  }
  // Finish and publish time go to their own members (the record once took them swapped).
  (void)k.EditorCopyright(ctx, msg.DataHash, msg.Name, msg.ChargeRate, msg.Ip, msg.Fee, msg.Author, msg.Price,
                          msg.FinishTime, msg.PublishTime);
  const auto price = FirstStand(msg.Price);
  Emit(ctx, std::string(kType),
       {{"txhash", txhash},
        {"datahash", msg.DataHash},
        {"price", price.Amount},
        {"title", msg.Name},
        {"creator", msg.Creator.String()},
        {"token", price.Denom},
        {"rate", msg.ChargeRate},
        {"fee", msg.Fee},
        {"author", msg.Author},
        {"finish_time", std::to_string(msg.FinishTime)},
        {"publish_time", std::to_string(msg.PublishTime)}});
  return detail::BlockResult(ctx);
}

HandlerResult handleCopyrightDelete(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightDelete& msg) {
  static constexpr std::string_view kType = "copyright-delete";
  const std::string txhash = detail::TxHashOf(ctx);
  if (!k.IsDataHashPresent(ctx, msg.DataHash)) {
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(t::ErrDataHashDoesNotExist, msg.DataHash)));
  }
  const t::CopyrightInfor record = k.GetCopyright(ctx, msg.DataHash);
  if (record.Status == 0) {
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(t::ErrCopyrightHasDelete, msg.DataHash)));
  }
  if (!record.Creator.Equals(msg.Creator)) {
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(t::ErrCopyrightDelete, msg.DataHash)));
  }
  k.DeleteCopyright(ctx, msg.DataHash);
  const auto price = FirstStand(msg.Price);
  const auto publishPrice = FirstStand(record.PublishPrice);
  auto escrowText = GetTxHashAccount(msg.DataHash);
  if (!escrowText) {
    return platform::Err(Fail(ctx, kType, txhash, escrowText.error(), "delete publish GetTxHashAccount error"));
  }
  auto escrow = AccAddressFromBech32(*escrowText);
  if (auto r = k.CoinKeeper().SendCoins(ctx, escrow ? *escrow : framework::types::AccAddress(), msg.Creator,
                                        record.PublishPrice);
      !r) {
    return platform::Err(Fail(ctx, kType, txhash, r.error(), "delete publish SendCoins error"));
  }
  Emit(ctx, std::string(kType),
       {{"txhash", txhash},
        {"datahash", msg.DataHash},
        {"price", price.Amount},
        {"creator", record.Creator.String()},
        {"token", price.Denom},
        {"from", *escrowText},
        {"publish_price", publishPrice.Amount}});
  return detail::BlockResult(ctx);
}

HandlerResult handleCopyrightTransfer(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightTransfer& msg) {
  static constexpr std::string_view kType = "coin-transfer";
  const std::string txhash = detail::TxHashOf(ctx);
  const auto& bank = k.CoinKeeper();
  if (!bank.GetSendEnabled(ctx)) {
    const std::string text = msg.FromAddress.String() + " send transactions are disabled";
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(errs::ErrUnauthorized, text), text));
  }
  if (bank.BlacklistedAddr(msg.ToAddress)) {
    const std::string text = msg.ToAddress.String() + " is not allowed to receive transactions";
    return platform::Err(Fail(ctx, kType, txhash, errs::Wrap(errs::ErrUnauthorized, text), text));
  }
  if (auto r = bank.SendCoins(ctx, msg.FromAddress, msg.ToAddress, msg.Amount); !r) {
    return platform::Err(Fail(ctx, kType, txhash, r.error()));
  }
  const auto amount = FirstStand(msg.Amount);
  Emit(ctx, std::string(kType),
       {{"txhash", txhash},
        {"from", msg.FromAddress.String()},
        {"to", msg.ToAddress.String()},
        {"token", amount.Denom},
        {"amount", amount.Amount},
        {"memo", msg.Memo},
        {"fee", msg.Fee.Amount}});
  return detail::BlockResult(ctx);
}

}  // namespace chain::node
