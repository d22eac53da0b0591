#include "chain/node/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "chain/node/chain_node.h"
#include "chain/node/types/errors.h"
#include "chain/node/types/msgs.h"
#include "chain/node/types/records.h"
#include "chain/util/times.h"
#include "framework/client/context/context.h"
#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/auth/types/txbuilder.h"
#include "platform/gotext/strconv.h"
#include "platform/sql/database.h"

namespace chain::node::client::cli {

namespace ft = framework::types;
namespace utils = framework::x::auth::client::utils;
using framework::client::context::CLIContext;
using platform::Result;
using platform::sql::Sql;
using platform::sql::SqlText;

namespace {

// The context and the transaction builder every transaction command starts from.
struct TxSetup {
  CLIContext ctx;
  framework::x::auth::types::TxBuilder builder;
};
Result<TxSetup> NewTxSetup(const platform::amino::Codec& cdc, std::istream& input) {
  auto txBldr = framework::x::auth::types::NewTxBuilderFromCLI(input);
  if (!txBldr) return std::unexpected(txBldr.error());
  return TxSetup{framework::client::context::NewCLIContextWithInput(input).WithCodec(cdc),
                 txBldr->WithTxEncoder(utils::GetTxEncoder(cdc))};
}

void PrintLine(const std::string& text) {
  std::cout << text << std::endl;
}

// The message's own check; "校验通过....." when it passes (unless `quiet`).
Result<void> Validate(const ft::Msg& msg, bool quiet = false) {
  if (auto v = msg.ValidateBasic(); !v) return v;
  if (!quiet) PrintLine("校验通过.....");
  return {};
}

// A command taking exactly `n` arguments, with its run action given the arguments.
flags::Command WithArgs(const std::string& use, const std::string& shortText, size_t n,
                        std::function<Result<void>(const std::vector<std::string>&)> run) {
  auto name = use.substr(0, use.find(' '));
  auto cmd = std::make_shared<CLI::App>(shortText, name);
  auto args = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *args, use.substr(name.size() + (name.size() < use.size() ? 1 : 0)))
      ->expected(int(n))
      ->required();
  cmd->callback([args, run = std::move(run)] { flags::RaiseCommandFailure(run(*args)); });
  return cmd;
}

}  // namespace

flags::Command GetQueryCmd(const std::string& storeKey, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand("copyright", "Querying commands for the copyright module");
  const platform::amino::Codec* codec = &cdc;
  auto query = WithArgs("copyright [datahash]", "copyright", 1, [storeKey, codec](const std::vector<std::string>& a) {
    return RunQueryCopyright(storeKey, *codec, a[0]);
  });
  for (auto& sub : flags::GetCommands({query})) cmd->add_subcommand(sub);
  return cmd;
}

flags::Command GetTxCmd(const std::string& storeKey, const platform::amino::Codec& cdc) {
  (void)storeKey;  // the transaction commands address the module by its message route
  auto cmd = flags::NewGroupCommand("copyright", "copyright transaction subcommands");
  const platform::amino::Codec* codec = &cdc;
  std::vector<flags::Command> subs = {
      WithArgs("copyright-create [datahash] [prehash] [resourcetype] [amount] [title]  [files]  [size] [price]",
               "create copyright ", 8,
               [codec](const std::vector<std::string>& a) {
                 return RunCopyrightCreate(*codec, std::cin, chain::node::IndexFiles(),
                                           CreateArgs{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
               }),
      WithArgs("copyright-down [datahash] [price]", "create down ", 2,
               [codec](const std::vector<std::string>& a) { return RunCopyrightDown(*codec, std::cin, a[0], a[1]); }),
      WithArgs("copyright-bonus [datahash] [price] [creator] [dataAccount]", "copyright bonus ", 4,
               [codec](const std::vector<std::string>& a) {
                 return RunCopyrightBonus(*codec, std::cin, a[0], a[1], a[2], a[3]);
               }),
      WithArgs("copyright-delete [datahash] [price]", "create delete ", 2,
               [codec](const std::vector<std::string>& a) { return RunCopyrightDelete(*codec, std::cin, a[0], a[1]); }),
      WithArgs("bind-account [id] [intro]", "bind account", 2,
               [codec](const std::vector<std::string>& a) { return RunBindAccount(*codec, std::cin, a[0], a[1]); }),
  };
  for (auto& sub : flags::PostCommands(subs)) cmd->add_subcommand(sub);
  return cmd;
}

Result<void> RunQueryCopyright(const std::string& storeKey, const platform::amino::Codec& cdc,
                               const std::string& datahash) {
  CLIContext cliCtx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto res = cliCtx.Query(fmt::format("custom/{}/copyright/{}", storeKey, datahash));
  if (!res) {
    PrintLine(fmt::format("could not get query copyright {}", res.error().Text()));
    return {};
  }
  types::CopyrightInfor out;
  if (auto d = cdc.UnmarshalJSON(platform::AsStringView(res->value), out); !d) throw platform::ErrorPanic(d.error());
  return cliCtx.PrintOutput(out);
}

Result<void> RunCopyrightCreate(const platform::amino::Codec& cdc, std::istream& input,
                                const chain::db::IndexDbs& index, const CreateArgs& args) {
  auto setup = NewTxSetup(cdc, input);
  if (!setup) return std::unexpected(setup.error());
  auto amount = ft::ParseCoins(args.amount);
  if (!amount) return std::unexpected(amount.error());
  auto price = ft::ParseCoins(args.price);
  if (!price) return std::unexpected(price.error());
  if (args.files.empty()) return std::unexpected(types::ErrFilesEmpty);
  if (args.size.empty()) return std::unexpected(types::ErrFilesSizeEmpty);
  types::Files files;
  if (auto d = cdc.UnmarshalJSON(args.files, files); !d) return std::unexpected(d.error());
  auto size = platform::gotext::ParseInt(args.size, 10, 64);
  if (!size) return std::unexpected(size.error());
  // The pending row below keeps the type in the index's integer column.
  if (!types::IsDecimalResourceType(args.resourceType)) {
    return platform::Err(fmt::format("resource type {} is not decimal digits", args.resourceType));
  }

  auto msg = std::make_shared<types::MsgCreateCopyright>();
  msg->DataHash = args.datahash;
  msg->ResourceType = args.resourceType;
  msg->PreHash = args.prehash;
  msg->Name = args.title;
  msg->Price = *amount;
  msg->UploadPrice = *price;
  msg->Creator = setup->ctx.GetFromAddress();
  msg->Size = *size;
  msg->FinishTime = 122333;
  msg->PublishTime = 1322323;
  msg->Files_ = std::move(files);
  msg->ChargeRate = "0";
  msg->Author = "author";
  msg->TimeStemp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto v = Validate(*msg); !v) return v;

  // The node's index must not know the resource yet; it then holds the pending row until the
  // replay confirms or fails it.
  auto db = index.Bl();
  if (!db) {
    PrintLine(fmt::format("查询数量失败 {}", db.error().Text()));
    return std::unexpected(types::ErrQuery);
  }
  auto count = (*db)->Query(Sql("SELECT count(1) FROM copyright WHERE datahash = ?"), args.datahash);
  if (!count) {
    PrintLine(fmt::format("查询数量失败 {}", count.error().Text()));
    return std::unexpected(types::ErrQuery);
  }
  const auto* n = count->empty() ? nullptr : std::get_if<int64_t>(&count->rows[0][0]);
  if (n && *n > 0) return std::unexpected(types::ErrDataHashHasExist);
  auto ins = (*db)->Exec(Sql("INSERT INTO copyright (datahash, creator, prehash, resourceType, price, status, "
                             "createTime) VALUES (?, ?, ?, ?, ?, 0, ?)"),
                         args.datahash, msg->Creator.String(), args.prehash, args.resourceType, msg->Price.String(),
                         chain::util::CurrentDateString());
  if (!ins) return std::unexpected(ins.error());
  return utils::GenerateOrBroadcastMsgs(setup->ctx, setup->builder, {msg});
}

Result<void> RunCopyrightDown(const platform::amino::Codec& cdc, std::istream& input, const std::string& datahash,
                              const std::string& price) {
  auto setup = NewTxSetup(cdc, input);
  if (!setup) return std::unexpected(setup.error());
  auto bid = ft::ParseCoins(price);
  if (!bid) return std::unexpected(bid.error());
  auto msg = std::make_shared<types::MsgCopyrightDown>();
  msg->DataHash = datahash;
  msg->Bid = *bid;
  msg->Downer = setup->ctx.GetFromAddress();
  msg->DataHashAccount = setup->ctx.GetFromAddress();
  PrintLine("下载资源账号 " + setup->ctx.GetFromAddress().String());
  if (auto v = Validate(*msg); !v) return v;
  return utils::GenerateOrBroadcastMsgs(setup->ctx, setup->builder, {msg});
}

Result<void> RunCopyrightBonus(const platform::amino::Codec& cdc, std::istream& input, const std::string& datahash,
                               const std::string& price, const std::string& creator, const std::string& dataAccount) {
  auto setup = NewTxSetup(cdc, input);
  if (!setup) return std::unexpected(setup.error());
  auto coin = ft::ParseCoin(price);
  if (!coin) return std::unexpected(coin.error());
  auto creatorAddr = ft::AccAddressFromBech32(creator);
  if (!creatorAddr) return std::unexpected(creatorAddr.error());
  auto msg = std::make_shared<types::MsgCopyrightBonus>();
  size_t start = 0;
  while (true) {
    size_t dash = dataAccount.find('-', start);
    auto part = dataAccount.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    auto addr = ft::AccAddressFromBech32(part);
    if (!addr) return std::unexpected(addr.error());
    msg->DataAccounts.push_back(*addr);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  msg->DataHash = datahash;
  msg->Price = *coin;
  msg->Downer = setup->ctx.GetFromAddress();
  msg->Creator = *creatorAddr;
  msg->HashAccount = *creatorAddr;
  PrintLine("下载资源账号 " + setup->ctx.GetFromAddress().String());
  if (auto v = Validate(*msg); !v) return v;
  return utils::GenerateOrBroadcastMsgs(setup->ctx, setup->builder, {msg});
}

Result<void> RunCopyrightDelete(const platform::amino::Codec& cdc, std::istream& input, const std::string& datahash,
                                const std::string& price) {
  auto setup = NewTxSetup(cdc, input);
  if (!setup) return std::unexpected(setup.error());
  auto coins = ft::ParseCoins(price);
  if (!coins) return std::unexpected(coins.error());
  auto msg = std::make_shared<types::MsgCopyrightDelete>();
  msg->DataHash = datahash;
  msg->Price = *coins;
  msg->Creator = setup->ctx.GetFromAddress();
  PrintLine("下载资源账号 " + setup->ctx.GetFromAddress().String());
  if (auto v = Validate(*msg); !v) return v;
  return utils::GenerateOrBroadcastMsgs(setup->ctx, setup->builder, {msg});
}

Result<void> RunBindAccount(const platform::amino::Codec& cdc, std::istream& input, const std::string& id,
                            const std::string& intro) {
  auto setup = NewTxSetup(cdc, input);
  if (!setup) return std::unexpected(setup.error());
  if (id.empty()) return platform::Err("bind account id can not be empty");
  if (intro.empty()) return platform::Err("bind account intro can not be empty");
  auto msg = std::make_shared<types::MsgAccountBind>();
  msg->Id = id;
  msg->Intro = intro;
  msg->Creator = setup->ctx.GetFromAddress();
  if (auto v = Validate(*msg, true); !v) return v;
  return utils::GenerateOrBroadcastMsgs(setup->ctx, setup->builder, {msg});
}

}  // namespace chain::node::client::cli
