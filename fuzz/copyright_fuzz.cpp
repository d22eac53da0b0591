// The copyright module's decoders on outside bytes: a message behind the Msg interface in the
// binary and JSON forms (what a transaction carries), every stored record kind, the certificate
// list file, and the text utilities that take request input (coin texts, signatures, search
// texts). Whatever decodes must validate, sign and encode again; the chain's own failure
// (platform::Panic) is the only allowed way out besides an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chain/node/types/codec.h"
#include "chain/node/types/msgs.h"
#include "chain/testutil/init.h"
#include "chain/util/cert_map.h"
#include "chain/util/price.h"
#include "chain/util/sign.h"
#include "chain/util/word_split.h"
#include "platform/amino/amino.h"

namespace {

namespace t = chain::node::types;

void Exercise(const framework::types::Msg& m) {
  (void)m.ValidateBasic();
  (void)m.GetSigners();
  (void)m.GetSignBytes();
  (void)m.Route();
  (void)m.Type();
}

template <class T>
void Record(const platform::amino::Codec& cdc, platform::ByteView bz) {
  T v;
  if (!cdc.UnmarshalBinaryBare(bz, v)) return;
  auto again = cdc.MarshalBinaryBare(v);
  if (!again) __builtin_trap();
  T back;
  if (!cdc.UnmarshalBinaryBare(*again, back)) __builtin_trap();
  auto json = cdc.MarshalJSON(v);
  if (json) {
    T fromJson;
    (void)cdc.UnmarshalJSON(*json, fromJson);
  }
}

const chain::util::Segmenter& Seg() {
  static const chain::util::Segmenter seg =
      *chain::util::Segmenter::FromText("中国 100 n\n科学 50 n\n科学院 20 n\n中国科学院 5 n\nab 3 n\n电影 9 n\n");
  return seg;
}

void Run(const uint8_t* data, size_t size) {
  chain::testutil::InitChain();
  const auto& cdc = t::ModuleCdc();
  platform::ByteView bz(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::shared_ptr<const framework::types::Msg> msg;
  if (cdc.UnmarshalBinaryBare(bz, msg) && msg) {
    Exercise(*msg);
    if (!cdc.MarshalBinaryBare(msg)) __builtin_trap();
  }
  std::shared_ptr<const framework::types::Msg> fromJson;
  if (cdc.UnmarshalJSON(text, fromJson) && fromJson) Exercise(*fromJson);

  Record<t::CopyrightInfor>(cdc, bz);
  Record<t::CopyRightComplain>(cdc, bz);
  Record<t::ComplainVote>(cdc, bz);
  Record<t::ComplainShareInfor>(cdc, bz);
  Record<t::MortgageAccountCopyright>(cdc, bz);
  Record<t::MortgageAccountList>(cdc, bz);
  Record<t::AuthorizeAccount>(cdc, bz);
  Record<t::CopyrightExtrainfor>(cdc, bz);

  if (auto m = chain::util::ParseAuthorizeMap(text)) {
    auto again = chain::util::ParseAuthorizeMap(chain::util::MarshalAuthorizeMap(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  (void)chain::util::JudgePrice(text);
  (void)chain::util::StringBalance(text);
  const size_t half = size / 2;
  (void)chain::util::PricheckSign(text.substr(0, half), text.substr(half));
  std::string joined;
  for (const auto& w : Seg().Cut(text)) joined += w;
  if (joined != text) __builtin_trap();
  (void)chain::util::WordSplit(Seg(), text);
  (void)chain::util::Segmenter::FromText(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const platform::Panic&) {
  }
  return 0;
}
