// The transaction utilities: the gas arithmetic of a simulation answer, the REST reply of a
// transaction request (unsigned transaction, gas estimate, each failure's status and text), and
// the command-line steps that need no engine.
#include "framework/x/auth/client/utils/utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "framework/client/flags/flags.h"
#include "framework/types/errors/errors.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/testutil/init.h"
#include "platform/encoding/varint.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::auth::client::utils {
namespace {

namespace rest = framework::types::rest;
namespace ft = framework::types;
using nlohmann::json;

// The simulation answer: a length byte, then the unsigned varint of the gas.
platform::Bytes GasAnswer(uint64_t gas) {
  platform::Bytes body;
  platform::encoding::PutUvarint(body, gas);
  platform::Bytes out;
  platform::encoding::PutUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

QueryFunc Answering(uint64_t gas, std::string* seenPath = nullptr, platform::Bytes* seenData = nullptr) {
  return [=](const std::string& path, platform::ByteView data) -> platform::Result<std::pair<platform::Bytes, int64_t>> {
    if (seenPath) *seenPath = path;
    if (seenData) *seenData = platform::Bytes(data.begin(), data.end());
    return std::make_pair(GasAnswer(gas), int64_t{7});
  };
}

class TxUtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { framework::x::testutil::InitModules(); }
  void SetUp() override { framework::client::flags::Settings().Reset(); }
  void TearDown() override { framework::client::flags::Settings().Reset(); }

  const platform::amino::Codec& cdc() { return framework::x::testutil::AppCodec(); }

  std::vector<MsgPtr> SendMsg() {
    auto m = std::make_shared<bank::types::MsgSend>(bank::types::NewMsgSend(
        ft::AccAddress(platform::Bytes(20, 1)), ft::AccAddress(platform::Bytes(20, 2)),
        ft::Coins{ft::NewInt64Coin("kqz", 5)}));
    return {m};
  }

  CLIContext Ctx() { return CLIContext{}.WithCodec(cdc()); }

  rest::BaseReq Req() {
    rest::BaseReq br;
    br.From = "zuln1abc";
    br.ChainID = "copyright";
    br.AccountNumber = 3;
    br.Sequence = 4;
    return br;
  }

  struct Reply {
    int code;
    std::string body;
    std::string contentType;
  };
  Reply Run(const rest::BaseReq& br, CLIContext ctx) {
    platform::http::ResponseRecorder w;
    WriteGenerateStdTxResponse(w, ctx, br, SendMsg());
    return {w.Code(), w.Body(), w.SentHeader().Get("Content-Type")};
  }
  Reply Run(const rest::BaseReq& br) { return Run(br, Ctx()); }
};

TEST_F(TxUtilsTest, CalculateGasAdjustsTheSimulatedEstimate) {
  struct Case {
    uint64_t estimate;
    double adjustment;
    uint64_t adjusted;
  };
  const Case cases[] = {
      {50001, 1.5, 75001},
      {100000, 1.0, 100000},
      {100000, 1.2, 120000},
      {0, 3.0, 0},
      {100, 0.0, 0},
      // Products from 2^63 up convert as unsigned values.
      {uint64_t{1} << 62, 2.0, uint64_t{1} << 63},
      {uint64_t{1} << 62, 3.0, uint64_t{3} << 62},
  };
  for (const auto& c : cases) {
    std::string path;
    platform::Bytes data;
    const platform::Bytes tx = {1, 2, 3};
    auto r = CalculateGas(Answering(c.estimate, &path, &data), cdc(), tx, c.adjustment);
    ASSERT_TRUE(r) << c.estimate << " " << c.adjustment << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.estimate);
    EXPECT_EQ(r->second, c.adjusted) << c.estimate << " x " << c.adjustment;
    EXPECT_EQ(path, "/app/simulate");
    EXPECT_EQ(data, tx);
  }
}

TEST_F(TxUtilsTest, CalculateGasRefusesWhatHasNoGasValue) {
  // Beyond 2^64 - 1, negative or not a number: refused rather than converted to an arbitrary gas.
  const std::pair<uint64_t, double> refused[] = {
      {uint64_t{1} << 62, 4.0}, {~uint64_t{0}, 1.5}, {~uint64_t{0}, 1.0}, {10, -1.0}, {10, std::nan("")}};
  for (const auto& [estimate, adj] : refused) {
    auto r = CalculateGas(Answering(estimate), cdc(), {}, adj);
    ASSERT_FALSE(r) << estimate << " x " << adj;
    EXPECT_NE(r.error().Text().find("outside the range of gas"), std::string::npos) << r.error().Text();
  }

  auto failing = [](const std::string&, platform::ByteView) -> platform::Result<std::pair<platform::Bytes, int64_t>> {
    return platform::Err("failed to decode tx: bad bytes");
  };
  auto r = CalculateGas(failing, cdc(), {}, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to decode tx: bad bytes");

  // An answer that is not a length-prefixed number fails to decode.
  for (const platform::Bytes& answer : {platform::Bytes{}, platform::Bytes{5, 1}, platform::Bytes{0x80}}) {
    auto garbage = [answer](const std::string&, platform::ByteView) -> platform::Result<std::pair<platform::Bytes, int64_t>> {
      return std::make_pair(answer, int64_t{1});
    };
    EXPECT_FALSE(CalculateGas(garbage, cdc(), {}, 1.0));
  }
  auto parsed = parseQueryResponse(cdc(), GasAnswer(123456789));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, 123456789u);
}

TEST_F(TxUtilsTest, UnsignedTransactionCarriesBaseUnitFeesAndNoSignatures) {
  auto br = Req();
  br.Fees = {ft::StandardCoin{"kqz", "1.5"}, ft::StandardCoin{"zz", "0.0000025"}};
  br.Memo = "hello";
  auto rep = Run(br);
  ASSERT_EQ(rep.code, 200) << rep.body;
  EXPECT_EQ(rep.contentType, "application/json");
  auto j = json::parse(rep.body);
  EXPECT_EQ(j["type"], "framework/StdTx");
  EXPECT_TRUE(j["value"]["signatures"].is_null());
  EXPECT_EQ(j["value"]["memo"], "hello");
  EXPECT_EQ(j["value"]["fee"]["gas"], "200000");
  EXPECT_EQ(j["value"]["fee"]["amount"],
            json::parse(R"([{"denom":"kqz","amount":"1500000"},{"denom":"zz","amount":"2"}])"));
  ASSERT_EQ(j["value"]["msg"].size(), 1u);
  EXPECT_EQ(j["value"]["msg"][0]["type"], "framework/MsgSend");

  // A whole gas is taken as it is; a negative adjustment without simulation is never used.
  br.Gas = "12345";
  br.GasAdjustment = "-1";
  rep = Run(br);
  ASSERT_EQ(rep.code, 200) << rep.body;
  EXPECT_EQ(json::parse(rep.body)["value"]["fee"]["gas"], "12345");
}

TEST_F(TxUtilsTest, RequestFailuresAnswerTheirStatusAndText) {
  struct Case {
    std::string name;
    std::function<void(rest::BaseReq&)> change;
    int status;
    std::string text;  // the whole error text, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {"gas upper case", [](rest::BaseReq& b) { b.Gas = "AUTO"; }, 400, "gas must be either integer or \"auto\""},
      {"gas exponent", [](rest::BaseReq& b) { b.Gas = "1e5"; }, 400, "gas must be either integer or \"auto\""},
      {"gas negative", [](rest::BaseReq& b) { b.Gas = "-5"; }, 400, "gas must be either integer or \"auto\""},
      {"adjustment not a number", [](rest::BaseReq& b) { b.GasAdjustment = "abc"; }, 400, "strconv.ParseFloat*"},
      {"negative adjustment with auto",
       [](rest::BaseReq& b) {
         b.Gas = "auto";
         b.GasAdjustment = "-0.5";
       },
       400, "invalid gas adjustment"},
      {"negative adjustment with simulate",
       [](rest::BaseReq& b) {
         b.Simulate = true;
         b.GasAdjustment = "-2";
       },
       400, "invalid gas adjustment"},
      // Without an engine client the simulation itself fails.
      {"simulate without engine", [](rest::BaseReq& b) { b.Simulate = true; }, 500, "no RPC client defined"},
      {"auto without engine", [](rest::BaseReq& b) { b.Gas = "auto"; }, 500, "no RPC client defined"},
      {"no chain id", [](rest::BaseReq& b) { b.ChainID.clear(); }, 400, "chain ID required but not specified"},
      {"fees and prices",
       [](rest::BaseReq& b) {
         b.Fees = {ft::StandardCoin{"kqz", "1"}};
         b.GasPrices = ft::DecCoins({ft::NewDecCoinFromDec("kqz", ft::Dec::NewDecWithPrec(1, 2))});
       },
       400, "cannot provide both fees and gas prices"},
      // A request that makes no transaction is the caller's fault when it is simulated too.
      {"no chain id, simulated",
       [](rest::BaseReq& b) {
         b.ChainID.clear();
         b.Simulate = true;
       },
       400, "chain ID required but not specified"},
      {"fees and prices, auto",
       [](rest::BaseReq& b) {
         b.Gas = "auto";
         b.Fees = {ft::StandardCoin{"kqz", "1"}};
         b.GasPrices = ft::DecCoins({ft::NewDecCoinFromDec("kqz", ft::Dec::NewDecWithPrec(1, 2))});
       },
       400, "cannot provide both fees and gas prices"},
  };
  for (const auto& c : cases) {
    auto br = Req();
    c.change(br);
    auto rep = Run(br);
    EXPECT_EQ(rep.code, c.status) << c.name << ": " << rep.body;
    auto j = json::parse(rep.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << c.name << ": " << rep.body;
    const std::string err = j["error"];
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(err.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.text) << c.name;
    }
  }
}

// A failed estimate is the caller's when the node refused the simulated transaction with its
// code; a failure to ask, or the node's own failure, is not.
TEST(SimulationRefused, TheNodesCodedRefusalOnly) {
  namespace errs = framework::types::errors;
  const struct {
    const char* name;
    platform::Error err;
    bool refused;
  } cases[] = {
      {"invalid coins", platform::Error("sdk", 10, "invalid coins: 0kqz"), true},
      {"insufficient funds", platform::Error("sdk", 5, "insufficient funds: 1kqz < 2kqz"), true},
      {"no engine", platform::Error("no RPC client defined"), false},
      {"internal", platform::Error(errs::internalABCICodespace, errs::internalABCICode, "internal error"), false},
      {"panic", platform::Error(errs::ErrPanic.Codespace(), errs::ErrPanic.Code(), "panic"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SimulationRefused(c.err), c.refused) << c.name;
}

TEST_F(TxUtilsTest, UnconvertibleFeeRaisesForTheServerGuard) {
  auto br = Req();
  br.Fees = {ft::StandardCoin{"kqz", "one"}};
  platform::http::ResponseRecorder w;
  EXPECT_THROW(WriteGenerateStdTxResponse(w, Ctx(), br, SendMsg()), std::exception);
}

TEST_F(TxUtilsTest, EncoderIsTheDefaultLengthPrefixedAmino) {
  auto enc = GetTxEncoder(cdc());
  ASSERT_TRUE(enc);
  auto tx = std::make_shared<StdTx>(types::NewStdTx(SendMsg(), types::NewStdFee(1, {}), {}, "m"));
  auto a = enc(tx);
  auto b = types::DefaultTxEncoder(cdc())(tx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  StdTx back;
  ASSERT_TRUE(cdc().UnmarshalBinaryLengthPrefixed(*a, back));
  EXPECT_EQ(back.Memo, "m");
}

TEST_F(TxUtilsTest, OfflineStepsOfTheCommandLine) {
  const ft::AccAddress a(platform::Bytes(20, 1)), other(platform::Bytes(20, 9));
  EXPECT_TRUE(isTxSigner(a, {other, a}));
  EXPECT_FALSE(isTxSigner(a, {}));
  EXPECT_FALSE(isTxSigner(a, {ft::AccAddress(platform::Bytes(19, 1))}));

  auto bldr = types::NewTxBuilder(GetTxEncoder(cdc()), 1, 1, 0, 1.0, true, "copyright", "", {}, {});
  auto gen = buildUnsignedStdTxOffline(bldr, Ctx().WithGenerateOnly(true), SendMsg());
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().Text(), "cannot estimate gas with generate-only");

  std::ostringstream out;
  auto fixed = types::NewTxBuilder(GetTxEncoder(cdc()), 1, 1, 50000, 1.0, false, "copyright", "memo", {}, {});
  ASSERT_TRUE(GenerateOrBroadcastMsgs(Ctx().WithGenerateOnly(true).WithOutput(out), fixed, SendMsg()));
  auto printed = json::parse(out.str());
  EXPECT_EQ(printed["type"], "framework/StdTx");
  EXPECT_EQ(printed["value"]["fee"]["gas"], "50000");
  EXPECT_TRUE(printed["value"]["signatures"].is_null());

  // The printed transaction reads back from a file; without its type wrapper it does not.
  platform::testing::TempDir dir("zuln-txutils");
  const std::string wrapped = dir.File("tx.json"), bare = dir.File("bare.json");
  std::ofstream(wrapped) << out.str();
  std::ofstream(bare) << printed["value"].dump();
  auto read = ReadStdTxFromFile(cdc(), wrapped);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Memo, "memo");
  EXPECT_EQ(read->Fee.Gas, 50000u);
  EXPECT_FALSE(ReadStdTxFromFile(cdc(), bare));
  EXPECT_FALSE(ReadStdTxFromFile(cdc(), dir.File("missing.json")));

  // Without an engine the preparation fails before anything is signed.
  auto prep = PrepareTxBuilder(fixed, Ctx().WithFromAddress(a));
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().Text(), "no RPC client defined");
}

TEST_F(TxUtilsTest, SigningPassphraseIsASettingOrAsked) {
  std::istringstream in("typed-secret\n");
  auto asked = SigningPassphrase("k", in);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "typed-secret");
  std::istringstream empty("");
  EXPECT_FALSE(SigningPassphrase("k", empty));
  framework::client::flags::Settings().Set(FlagSigningPassphrase, "from-setting");
  std::istringstream unused("");
  auto set = SigningPassphrase("k", unused);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "from-setting");
}

}  // namespace
}  // namespace framework::x::auth::client::utils
