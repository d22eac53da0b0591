// Result records of the RPC routes that query and broadcast transactions.
//
// Only the fields that clients of these routes read are declared. Each record declares its Amino
// form once (field order, numbers and JSON keys); the routes that fill and serve them live with
// the RPC server. Plain values; any thread may use its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "engine/abci/types/types.h"
#include "engine/libs/bytes/hex_bytes.h"
#include "engine/types/tx.h"
#include "platform/amino/fields.h"

namespace engine::rpc::core::types {

// A stored transaction as the transaction query route returns it.
struct ResultTx {
  libs::bytes::HexBytes Hash;
  int64_t Height = 0;
  uint32_t Index = 0;  // position of the transaction in its block
  abci::types::ResponseDeliverTx TxResult;
  engine::types::Tx Tx;
  engine::types::TxProof Proof;  // left out of JSON when empty

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultTx", a::Field(1, "hash", &ResultTx::Hash),
                     a::Field(2, "height", &ResultTx::Height),
                     a::Field(3, "index", &ResultTx::Index),
                     a::Field(4, "tx_result", &ResultTx::TxResult),
                     a::Field(5, "tx", &ResultTx::Tx),
                     a::Field(6, "proof", &ResultTx::Proof).OmitEmpty());
  }
};

// The answer of the sync and async broadcast routes. In sync mode Code, Data and Log are those
// of the mempool check; in async mode only Hash is set.
struct ResultBroadcastTx {
  uint32_t Code = 0;
  libs::bytes::HexBytes Data;
  std::string Log;
  libs::bytes::HexBytes Hash;  // SHA-256 of the transaction's bytes

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBroadcastTx", a::Field(1, "code", &ResultBroadcastTx::Code),
                     a::Field(2, "data", &ResultBroadcastTx::Data),
                     a::Field(3, "log", &ResultBroadcastTx::Log),
                     a::Field(4, "hash", &ResultBroadcastTx::Hash));
  }
};

// The answer of the broadcast-and-commit route. When the mempool check fails it holds the check
// answer and the hash only: DeliverTx stays empty and Height 0.
struct ResultBroadcastTxCommit {
  abci::types::ResponseCheckTx CheckTx;
  abci::types::ResponseDeliverTx DeliverTx;
  libs::bytes::HexBytes Hash;
  int64_t Height = 0;  // height of the block that holds the transaction

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBroadcastTxCommit",
                     a::Field(1, "check_tx", &ResultBroadcastTxCommit::CheckTx),
                     a::Field(2, "deliver_tx", &ResultBroadcastTxCommit::DeliverTx),
                     a::Field(3, "hash", &ResultBroadcastTxCommit::Hash),
                     a::Field(4, "height", &ResultBroadcastTxCommit::Height));
  }
};

}  // namespace engine::rpc::core::types
