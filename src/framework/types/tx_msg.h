// The vocabulary of transaction and query processing: messages, transactions, their decoder and
// encoder, message handlers, the ante handler and its decorators, queriers and the two routers.
//
// A transaction (`Tx`) is a list of messages (`Msg`); each message names the route of the module
// whose `Handler` executes it. Before the messages run, the application's `AnteHandler` checks
// the whole transaction (fees, signatures, sequence, gas); it is built from `AnteDecorator`s by
// ChainAnteDecorators (ante.h). Messages and transactions travel behind Amino interfaces, so
// they derive from platform::amino::Registered and are held as shared pointers to const.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/types/address.h"
#include "framework/types/config.h"
#include "framework/types/context.h"
#include "framework/types/events.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::abci::types {
struct RequestQuery;
}  // namespace engine::abci::types

namespace framework::types {

// One message of a transaction.
class Msg : public platform::amino::Registered {
 public:
  // The message's canonical JSON (its JSON form with object keys sorted), embedded unchanged in
  // the document the signers sign.
  virtual platform::Bytes GetSignBytes() const = 0;
  // The accounts that must sign.
  virtual std::vector<AccAddress> GetSigners() const = 0;
  // The route under which the message's handler is registered.
  virtual std::string Route() const = 0;
  // The "action" attribute of the "message" event emitted for the message.
  virtual std::string Type() const = 0;
  // A check that needs no state.
  virtual platform::Result<void> ValidateBasic() const = 0;
};

// A decoded transaction.
class Tx : public platform::amino::Registered {
 public:
  // The messages in transaction order.
  virtual std::vector<std::shared_ptr<const Msg>> GetMsgs() const = 0;
  // A check of the whole transaction that needs no state.
  virtual platform::Result<void> ValidateBasic() const = 0;
};

using MsgPtr = std::shared_ptr<const Msg>;
using TxPtr = std::shared_ptr<const Tx>;

// Received bytes to a transaction; an error refuses them. (TxEncoder is in config.h.)
using TxDecoder = std::function<platform::Result<TxPtr>(platform::ByteView txBytes)>;

// Executes one message: its Result, or an error.
using Handler = std::function<platform::Result<Result>(Context ctx, const MsgPtr& msg)>;

// What an ante handler answers: the context in which the messages are to run and, when the
// transaction is refused, the error. The context comes back with the error too, because the gas
// meter a decorator installed tells the gas the transaction wanted.
struct AnteResult {
  Context ctx;
  std::optional<platform::Error> err;
};

// Runs before the messages of a transaction.
using AnteHandler = std::function<AnteResult(Context ctx, const TxPtr& tx, bool simulate)>;

// Answers a custom query with the bytes of the answer's value.
using Querier = std::function<platform::Result<platform::Bytes>(
    Context ctx, const std::vector<std::string>& path,
    const engine::abci::types::RequestQuery& req)>;

// One step of the ante chain: does its part of the checks and decides whether, and with which
// context, to call `next` (null for the last step).
class AnteDecorator {
 public:
  virtual ~AnteDecorator() = default;
  virtual AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                const AnteHandler* next) const = 0;
};

// Message routes to handlers. Implementations decide which route names they accept.
class Router {
 public:
  virtual ~Router() = default;
  // Returns the router itself so that registrations can be chained.
  virtual Router& AddRoute(const std::string& path, Handler h) = 0;
  // The handler registered under `path`, or an empty function.
  virtual Handler Route(const Context& ctx, const std::string& path) const = 0;
};

// Query routes to queriers.
class QueryRouter {
 public:
  virtual ~QueryRouter() = default;
  virtual QueryRouter& AddRoute(const std::string& path, Querier q) = 0;
  // The querier registered under `path`, or an empty function.
  virtual Querier Route(const std::string& path) const = 0;
};

}  // namespace framework::types
