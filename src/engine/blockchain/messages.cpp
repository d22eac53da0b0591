#include "engine/blockchain/messages.h"

#include <mutex>

#include "engine/types/codec.h"
#include "engine/types/commit.h"
#include "platform/amino/amino.h"

namespace engine::blockchain {

using platform::Error;

namespace {
platform::Result<void> checkHeight(int64_t h) {
  if (h < 0) return std::unexpected(Error("negative Height"));
  return {};
}
}  // namespace

platform::Result<void> bcBlockRequestMessage::ValidateBasic() const { return checkHeight(Height); }
platform::Result<void> bcNoBlockResponseMessage::ValidateBasic() const { return checkHeight(Height); }
platform::Result<void> bcStatusRequestMessage::ValidateBasic() const { return checkHeight(Height); }
platform::Result<void> bcStatusResponseMessage::ValidateBasic() const { return checkHeight(Height); }

std::string bcBlockRequestMessage::String() const { return "[bcBlockRequestMessage " + std::to_string(Height) + "]"; }
std::string bcNoBlockResponseMessage::String() const {
  return "[bcNoBlockResponseMessage " + std::to_string(Height) + "]";
}
std::string bcStatusRequestMessage::String() const { return "[bcStatusRequestMessage " + std::to_string(Height) + "]"; }
std::string bcStatusResponseMessage::String() const {
  return "[bcStatusResponseMessage " + std::to_string(Height) + "]";
}

platform::Result<void> bcBlockResponseMessage::ValidateBasic() const {
  if (!Block) return std::unexpected(Error("nil block"));
  return Block->ValidateBasic();
}

std::string bcBlockResponseMessage::String() const {
  return "[bcBlockResponseMessage " + (Block ? std::to_string(Block->Header.Height) : std::string("<nil>")) + "]";
}

void RegisterBlockchainMessages(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<BlockchainMessage>("zidudodaro/blockchain/BlockchainMessage");
  cdc.RegisterConcrete<bcBlockRequestMessage>("zidudodaro/blockchain/BlockRequest");
  cdc.RegisterConcrete<bcBlockResponseMessage>("zidudodaro/blockchain/BlockResponse");
  cdc.RegisterConcrete<bcNoBlockResponseMessage>("zidudodaro/blockchain/NoBlockResponse");
  cdc.RegisterConcrete<bcStatusResponseMessage>("zidudodaro/blockchain/StatusResponse");
  cdc.RegisterConcrete<bcStatusRequestMessage>("zidudodaro/blockchain/StatusRequest");
}

const platform::amino::Codec& Cdc() {
  static std::once_flag once;
  static platform::amino::Codec* cdc = nullptr;
  std::call_once(once, [] {
    types::InitCodec();
    auto c = std::make_unique<platform::amino::Codec>();
    RegisterBlockchainMessages(*c);
    types::RegisterBlockAmino(*c);
    c->Seal();
    cdc = c.release();  // lives for the whole process
  });
  return *cdc;
}

platform::Result<std::shared_ptr<const BlockchainMessage>> decodeMsg(platform::ByteView bz) {
  if (bz.size() > maxMsgSize) {
    return std::unexpected(
        Error("msg exceeds max size (" + std::to_string(bz.size()) + " > " + std::to_string(maxMsgSize) + ")"));
  }
  std::shared_ptr<const BlockchainMessage> msg;
  if (auto r = Cdc().UnmarshalBinaryBare(bz, msg); !r) return std::unexpected(r.error());
  // The first block's last commit is empty, and an empty record behind a pointer is left out of
  // the binary form, so it decodes as none, and a block without a last commit has no hash.
  // Give it back the empty commit it was made with (a later block without one fails its checks).
  if (const auto* resp = dynamic_cast<const bcBlockResponseMessage*>(msg.get())) {
    if (resp->Block && !resp->Block->LastCommit && resp->Block->Header.Height == 1) {
      resp->Block->LastCommit = std::make_shared<types::Commit>();
    }
  }
  return msg;
}

}  // namespace engine::blockchain
