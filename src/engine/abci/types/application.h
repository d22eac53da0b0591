// The contract between the consensus engine and the state machine it replicates: one operation
// per request kind, each taking the request record and returning the response record. Failures
// travel inside the response as a non-zero code; an exception raised inside an operation passes
// out to the caller. The engine's application client serialises every call but PreVerifyTx, so
// the other operations are never entered by two threads at once.
#pragma once

#include "engine/abci/types/types.h"

namespace engine::abci::types {

class Application {
 public:
  virtual ~Application() = default;

  virtual ResponseInfo Info(const RequestInfo& req) = 0;
  virtual ResponseSetOption SetOption(const RequestSetOption& req) = 0;
  virtual ResponseQuery Query(const RequestQuery& req) = 0;
  virtual ResponseCheckTx CheckTx(const RequestCheckTx& req) = 0;
  virtual ResponseInitChain InitChain(const RequestInitChain& req) = 0;
  virtual ResponseBeginBlock BeginBlock(const RequestBeginBlock& req) = 0;
  virtual ResponseDeliverTx DeliverTx(const RequestDeliverTx& req) = 0;
  // `req.Status` is the caller's own map, not a copy.
  virtual ResponseEndBlock EndBlock(const RequestEndBlock& req) = 0;
  virtual ResponseCommit Commit() = 0;

  // Work that the check of `tx` may then find done, such as its signatures verified. Called
  // on the thread that offers the transaction, before its check and outside the application
  // client's lock: by any number of threads at once and beside every other operation. It must
  // leave unchanged everything the other operations read or answer (it may only add to a
  // memory of facts that hold whatever the state, such as signatures known to verify over
  // given bytes), so no answer depends on whether or when it ran. It answers nothing and must
  // not throw. The default does nothing.
  virtual void PreVerifyTx(platform::ByteView /*tx*/) {}
};

// The do-nothing application: every operation ignores its request and answers with an empty,
// successful response. Holds no state; implementations that need only some operations derive
// from it.
class BaseApplication : public Application {
 public:
  ResponseInfo Info(const RequestInfo&) override { return {}; }
  ResponseSetOption SetOption(const RequestSetOption&) override { return {}; }
  ResponseQuery Query(const RequestQuery&) override { return {}; }
  ResponseCheckTx CheckTx(const RequestCheckTx&) override { return {}; }
  ResponseInitChain InitChain(const RequestInitChain&) override { return {}; }
  ResponseBeginBlock BeginBlock(const RequestBeginBlock&) override { return {}; }
  ResponseDeliverTx DeliverTx(const RequestDeliverTx&) override { return {}; }
  ResponseEndBlock EndBlock(const RequestEndBlock&) override { return {}; }
  ResponseCommit Commit() override { return {}; }
};

}  // namespace engine::abci::types
