#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fstream>

#include "chain/util/cert_map.h"
#include "chain/util/complain_id.h"
#include "chain/util/outer_ip.h"
#include "chain/util/price.h"
#include "chain/util/response.h"
#include "chain/util/sign.h"
#include "chain/util/times.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace chain::util {
namespace {

TEST(JudgePriceTest, AcceptsOneCoinExpression) {
  struct Case {
    std::string text;
    int want;  // 1 true, 0 false, -1 error
  };
  const std::vector<Case> cases = {
      {"1kqz", 1},          {" 12.5 kqz ", 1},    {"0.000001kqz", 1},  {"3.000000kqz", 1}, {"7ab", 1},
      {"1" "\t" "kqz", 1},  {"1.1234567kqz", -1}, {"1.kqz", -1},       {".5kqz", -1},      {"kqz", -1},
      {"1k", -1},           {"1Kqz", -1},         {"1kqz kqz", -1},    {"-1kqz", -1},      {"1a2345678901234567", -1},
      {"1a23456789012345", 1}, {"", -1},          {"1 2kqz", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = JudgePrice(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      if (c.text != "1.kqz") {
        EXPECT_EQ(r.error().Text(), "invalid coin expression: " + c.text);
      }
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want == 1);
    }
  }
}

TEST(StringBalanceTest, DropsTrailingFractionZeros) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12.500000kqz", "12.5kqz"}, {"3.000000", "3"}, {"3.000000kqz", "3kqz"}, {"0.000001kqz", "0.000001kqz"},
      {"100kqz", "100kqz"},        {"100", "100"},    {"10.010", "10.01"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StringBalance(in), want) << in;
}

TEST(ComplainIdTest, IsMd5OfAccountAndNanoseconds) {
  // MD5("zuln1abc1700000000000000000")
  const std::string id = CreateComplainIdAt("zuln1abc", 1'700'000'000'000'000'000);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, CreateComplainIdAt("zuln1abc", 1'700'000'000'000'000'000));
  EXPECT_NE(id, CreateComplainIdAt("zuln1abc", 1'700'000'000'000'000'001));
  EXPECT_EQ(CreateComplainIdAt("", 0), "cfcd208495d565ef66e7dff9f98764da");  // MD5("0")
  const std::string fresh = CreateComplainId("zuln1abc");
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TimesTest, TextsAreInTheFixedZoneEightHoursEast) {
  EXPECT_EQ(MustFormatUnixDateFromInt64(0), "1970-01-01 08:00:00");
  EXPECT_EQ(MustFormatUnixDateFromInt64(1'700'000'000), "2023-11-15 06:13:20");
  EXPECT_EQ(MustFormatUnixDateFromInt64(-1), "1970-01-01 07:59:59");
  EXPECT_EQ(GetTimeStringFormatTimeCst(platform::proto::Time::Unix(1'699'977'600, 5)), "2023-11-15 00:00:00");
  // 16:00 UTC is already the next day here.
  EXPECT_EQ(DayString(1'704'124'800), "2024-1-2");
  EXPECT_EQ(DayString(1'704'124'799), "2024-1-1");
  EXPECT_EQ(CurrentDateString().size(), 19u);

  struct Week {
    int year, week;
    std::string monday;
  };
  for (const auto& w : std::vector<Week>{{2026, 1, "2025-12-29 00:00:00"},
                                         {2020, 53, "2020-12-28 00:00:00"},
                                         {2021, 1, "2021-01-04 00:00:00"},
                                         {2015, 1, "2014-12-29 00:00:00"},
                                         {2024, 10, "2024-03-04 00:00:00"}}) {
    EXPECT_EQ(MustFormatUnixDateFromInt64(FirstDayOfISOWeek(w.year, w.week)), w.monday) << w.year << "-W" << w.week;
  }
}

class PricheckSignTest : public ::testing::Test {
 protected:
  // The private key whose address is 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23.
  const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

  std::string Sign(std::string_view message) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const auto key = *platform::encoding::HexDecode(kKey);
    const auto digest = *platform::encoding::HexDecode(PricheckDigestHex(message));
    secp256k1_ecdsa_recoverable_signature sig;
    EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.data(), nullptr, nullptr), 1);
    platform::Bytes out(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
    out[64] = static_cast<uint8_t>(recid);
    secp256k1_context_destroy(ctx);
    return platform::encoding::HexEncode(out);
  }
};

TEST_F(PricheckSignTest, RecoversTheSignersAddress) {
  const std::string sig = Sign("zulnvalcons1abc");
  EXPECT_EQ(PricheckSign("zulnvalcons1abc", sig), std::make_pair(true, std::string("2c7536e3605d9c16a7a3d7b1898e529396a65c23")));
  // The message is lower-cased before hashing, the signature before decoding.
  std::string upper = sig;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(PricheckSign("ZULNVALCONS1ABC", upper).second, "2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  // Another message recovers another (unrelated) key.
  auto other = PricheckSign("zulnvalcons1abd", sig);
  EXPECT_NE(other.second, "2c7536e3605d9c16a7a3d7b1898e529396a65c23");
}

TEST_F(PricheckSignTest, RefusesMalformedSignatures) {
  const std::string sig = Sign("m");
  std::string badRecid = sig;
  badRecid.replace(128, 2, "04");
  for (const std::string& bad : {std::string(), sig.substr(0, 128), sig + "00", sig.substr(0, 129) + "g",
                                 std::string(130, 'z'), badRecid, std::string(130, '0')}) {
    EXPECT_EQ(PricheckSign("m", bad), std::make_pair(false, std::string())) << bad;
  }
}

TEST(CertMapTest, MissingFileIsEmptyAndBadFileStopsTheStart) {
  platform::testing::TempDir dir;
  auto missing = LoadCertMap(dir.path / "cert_map.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->AuthorizeMap.empty());

  const std::string key = "zuln" + std::string(40, 'e');
  std::ofstream(dir.path / "good.json") << R"({"authorize_map": {")" << key << R"(": ""}})";
  auto good = LoadCertMap(dir.path / "good.json");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_TRUE(good->Contains(key));
  EXPECT_EQ(MarshalAuthorizeMap(*good), R"({"authorize_map":{")" + key + R"(":""}})");
  ASSERT_TRUE(ParseAuthorizeMap(MarshalAuthorizeMap(*good)));
  EXPECT_EQ(*ParseAuthorizeMap(MarshalAuthorizeMap(*good)), *good);

  for (const std::string& body : {std::string("{"), std::string("[]"), std::string(R"({"authorize_map": []})"),
                                  std::string(R"({"authorize_map": {"k": 1}})")}) {
    std::ofstream(dir.path / "bad.json", std::ios::trunc) << body;
    auto bad = LoadCertMap(dir.path / "bad.json");
    ASSERT_FALSE(bad) << body;
    EXPECT_NE(bad.error().Text().find("bad.json"), std::string::npos);
  }
  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(dir.path / "dir.json");
  EXPECT_FALSE(LoadCertMap(dir.path / "dir.json"));
}

TEST(ResponseTest, EnvelopesCarryBase64JsonAndStatus200) {
  platform::http::ResponseRecorder ok;
  WriteSuccess(ok, R"({"a":1})", 3);
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.Body(), R"({"status":"1","info":"","data":")" +
                           platform::encoding::Base64Encode(platform::ToBytes(R"({"a":1})")) + R"(","total":"3"})");
  platform::http::ResponseRecorder none;
  WriteSuccess(none, "", 0);
  EXPECT_EQ(none.Body(), R"({"status":"1","info":"","data":"e30=","total":"0"})");
  platform::http::ResponseRecorder err;
  WriteError(err, platform::Error("datahash has exist"));
  EXPECT_EQ(err.Code(), 200);
  EXPECT_EQ(err.Body(), R"({"status":"0","info":"datahash has exist","data":"e30=","total":"0"})");
  platform::http::ResponseRecorder quoted;
  WriteErrorT(quoted, "a \"b\"");
  EXPECT_EQ(quoted.Body(), R"({"status":"0","info":"a \"b\"","data":"e30=","total":"0"})");
}

TEST(OuterIpTest, TakesTheFirstAnswerWithFourParts) {
  platform::http::Server server([](platform::http::Request& req, platform::http::ResponseWriter& w) {
    const std::string path = req.path;
    if (path == "/empty") return;
    if (path == "/three") (void)w.Write("1.2.3");
    if (path == "/ok") (void)w.Write(" 203. 0.113 .7\n");
    if (path == "/second") (void)w.Write("198.51.100.1");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(GetOuterIP({base + "/empty", base + "/three", base + "/ok", base + "/second"}), "203.0.113.7");
  EXPECT_EQ(GetOuterIP({base + "/empty", base + "/three"}), "...");
  EXPECT_EQ(GetOuterIP({}), "...");
  server.Shutdown(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace chain::util
