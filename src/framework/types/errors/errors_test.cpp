#include "framework/types/errors/errors.h"

#include <gtest/gtest.h>

#include "engine/abci/types/types.h"

namespace framework::types::errors {
namespace {

class Errors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    if (!done) {
      RegisterFrameworkErrors();
      done = true;
    }
  }
};

TEST_F(Errors, ABCIInfoOfKindsOfError) {
  struct Case {
    const char* name;
    std::optional<platform::Error> err;
    std::string codespace;
    uint32_t code;
    std::string log;
  };
  platform::Error bank1("bank", 1, "internal bank failure");
  const Case cases[] = {
      {"absent", std::nullopt, "", 0, ""},
      {"plain", platform::Error("boom"), "undefined", 1, "internal error"},
      {"wrapped plain", Wrap(platform::Error("boom"), "x"), "undefined", 1, "internal error"},
      {"wrapf", Wrapf(ErrUnknownRequest, "unknown query: x"), "sdk", 6,
       "unknown request: unknown query: x"},
      {"module code 1", Wrap(bank1, "detail"), "bank", 1, "internal error"},
      {"panic", Wrap(ErrPanic, "anything"), "undefined", 111222, "internal error"},
      {"bare", ErrInsufficientFunds, "sdk", 5, "insufficient funds"},
      {"twice", Wrap(Wrap(ErrInsufficientFunds, "A"), "B"), "sdk", 5, "insufficient funds: A: B"},
  };
  for (const auto& c : cases) {
    auto info = ABCIInfo(c.err ? &*c.err : nullptr, false);
    EXPECT_EQ(info.codespace, c.codespace) << c.name;
    EXPECT_EQ(info.code, c.code) << c.name;
    EXPECT_EQ(info.log, c.log) << c.name;
  }
  // The long form shows the unredacted text.
  auto dbg = Wrap(ErrPanic, "index out of range");
  EXPECT_EQ(ABCIInfo(&dbg, true).log, "panic: index out of range");
}

TEST_F(Errors, ABCIAnswersOfFailures) {
  auto funds = Wrap(ErrInsufficientFunds, "x");
  auto check = ResponseCheckTx(&funds, 200000, 51234);
  EXPECT_EQ(check.Code, 5u);
  EXPECT_EQ(check.Codespace, "sdk");
  EXPECT_EQ(check.Log, "insufficient funds: x");
  EXPECT_EQ(check.GasWanted, 200000);
  EXPECT_EQ(check.GasUsed, 51234);
  EXPECT_TRUE(check.Data.empty());
  EXPECT_TRUE(check.Info.empty());
  EXPECT_TRUE(check.Events.empty());

  auto panic = Wrap(ErrPanic, "boom");
  auto deliver = ResponseDeliverTx(&panic, 0, 0);
  EXPECT_EQ(deliver.Code, 111222u);
  EXPECT_EQ(deliver.Codespace, "undefined");
  EXPECT_EQ(deliver.Log, "internal error");
  EXPECT_EQ(deliver.GasWanted, 0);

  // Gas figures pass unchanged into the signed fields.
  EXPECT_EQ(ResponseDeliverTx(nullptr, UINT64_MAX, 1).GasWanted, -1);
  auto ok = ResponseCheckTx(nullptr, 10, 5);
  EXPECT_EQ(ok.Code, 0u);
  EXPECT_EQ(ok.Log, "");
  EXPECT_EQ(ok.Codespace, "");

  platform::Error plain("disk on fire");
  auto q = QueryResult(&plain);
  EXPECT_EQ(q.Code, 1u);
  EXPECT_EQ(q.Codespace, "undefined");
  EXPECT_EQ(q.Log, "internal error");
  EXPECT_TRUE(q.Value.empty());
  EXPECT_EQ(q.Height, 0);
}

TEST_F(Errors, RegistryRefusesRepeats) {
  try {
    Register("sdk", 5, "again");
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "error with code 5 is already registered: \"insufficient funds\"");
  }
  auto e = Register("errors_test", 5, "a module's own code 5");
  EXPECT_EQ(e.Codespace(), "errors_test");
  EXPECT_THROW(Register("errors_test", 5, "x"), platform::Panic);
  EXPECT_NO_THROW(Register("errors_test", 6, "x"));
  // The description registered first is quoted as a Go string literal.
  Register("errors_test", 7, "say \"hi\"\n\x01é");
  try {
    Register("errors_test", 7, "again");
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), R"(error with code 7 is already registered: "say \"hi\"\n\x01é")");
  }
}

TEST_F(Errors, IsFollowsWraps) {
  auto twice = Wrap(Wrap(ErrPanic, "a"), "b");
  EXPECT_TRUE(Is(ErrPanic, &twice));
  EXPECT_FALSE(Is(ErrOutOfGas, &twice));
  EXPECT_FALSE(Is(ErrPanic, nullptr));
  platform::Error plain("panic");
  EXPECT_FALSE(Is(ErrPanic, &plain));  // same text, not the registered error
  // Errors wrapped by the platform's own wrapper are recognised too.
  auto outer = platform::Error::Wrap(ErrInsufficientFunds, "deliver");
  EXPECT_TRUE(Is(ErrInsufficientFunds, &outer));
  EXPECT_EQ(abciCode(&outer), 5u);
}

}  // namespace
}  // namespace framework::types::errors
