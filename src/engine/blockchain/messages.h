// The five messages of the fast-sync channel 0x40, spoken by both fast-sync versions: block
// and status requests and responses. Each travels as the bare Amino encoding of its type on
// the package codec, which also knows the key and evidence kinds that blocks carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/types/block.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace engine::blockchain {

inline constexpr uint8_t BlockchainChannel = 0x40;
inline constexpr size_t bcBlockResponseMessagePrefixSize = 4;
inline constexpr size_t bcBlockResponseMessageFieldKeySize = 1;
// The largest block plus the type prefix and the field key of a block response.
inline constexpr size_t maxMsgSize = 104857600 + bcBlockResponseMessagePrefixSize + bcBlockResponseMessageFieldKeySize;

struct BlockchainMessage : platform::amino::Registered {
  virtual platform::Result<void> ValidateBasic() const = 0;
  virtual std::string String() const = 0;
};

// A height message: negative heights are "negative Height".
#define ZULN_BC_HEIGHT_MESSAGE(T, NAME)                                                       \
  struct T final : BlockchainMessage {                                                        \
    int64_t Height = 0;                                                                       \
    T() = default;                                                                            \
    explicit T(int64_t h) : Height(h) {}                                                      \
    static constexpr auto AminoFields() {                                                     \
      namespace a = platform::amino;                                                          \
      return a::Fields(NAME, a::Field(1, "Height", &T::Height));                              \
    }                                                                                         \
    platform::Result<void> ValidateBasic() const override;                                    \
    std::string String() const override;                                                     \
  };

ZULN_BC_HEIGHT_MESSAGE(bcBlockRequestMessage, "blockchain.bcBlockRequestMessage")
ZULN_BC_HEIGHT_MESSAGE(bcNoBlockResponseMessage, "blockchain.bcNoBlockResponseMessage")
ZULN_BC_HEIGHT_MESSAGE(bcStatusRequestMessage, "blockchain.bcStatusRequestMessage")
ZULN_BC_HEIGHT_MESSAGE(bcStatusResponseMessage, "blockchain.bcStatusResponseMessage")
#undef ZULN_BC_HEIGHT_MESSAGE

struct bcBlockResponseMessage final : BlockchainMessage {
  std::shared_ptr<types::Block> Block;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("blockchain.bcBlockResponseMessage", a::Field(1, "Block", &bcBlockResponseMessage::Block));
  }
  // The block's own ValidateBasic ("nil block" when absent).
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
};

// Registers the interface and the five messages, then the block types (keys, evidence).
void RegisterBlockchainMessages(platform::amino::Codec& cdc);
// The package codec, built on first use and then only read; any thread.
const platform::amino::Codec& Cdc();

// More than maxMsgSize bytes: "msg exceeds max size (%d > %d)"; otherwise the bare Amino
// decoding. Empty input decodes to no message (null).
platform::Result<std::shared_ptr<const BlockchainMessage>> decodeMsg(platform::ByteView bz);

// The encoding of a message; a failure is fatal (platform::Panic).
template <class T>
platform::Bytes encodeMsg(const T& msg) {
  return Cdc().MustMarshalBinaryBare(msg);
}

}  // namespace engine::blockchain
