#include "framework/types/ante.h"

#include <gtest/gtest.h>

#include "engine/abci/types/types.h"

namespace framework::types {
namespace {

// Records its name when it runs; optionally fails, changes the context, or skips `next`.
class Step : public AnteDecorator {
 public:
  Step(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::optional<platform::Error> fail;
  int64_t set_height = -1;
  mutable std::optional<int64_t> seen_height;
  mutable bool had_next = false;

  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                        const AnteHandler* next) const override {
    log_->push_back(name_);
    seen_height = ctx.BlockHeight();
    had_next = next != nullptr;
    if (fail) return {ctx, fail};
    if (set_height >= 0) ctx = ctx.WithBlockHeight(set_height);
    if (!next) return {ctx, std::nullopt};
    return (*next)(ctx, tx, simulate);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};


Context WithHeight(int64_t h) {
  abci::Header header;
  header.Height = h;
  return NewContext(nullptr, header, false, nullptr);
}

TEST(AnteChain, RunsInOrderAndEndsInOneTerminator) {
  std::vector<std::string> log;
  auto a = std::make_shared<Step>("a", &log);
  auto b = std::make_shared<Step>("b", &log);
  b->set_height = 42;  // later steps see the changed context
  auto c = std::make_shared<Step>("c", &log);
  auto handler = ChainAnteDecorators({a, b, c});
  AnteResult r = handler(WithHeight(1), nullptr, false);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(a->seen_height, 1);
  EXPECT_EQ(c->seen_height, 42);
  EXPECT_EQ(r.ctx.BlockHeight(), 42);  // the terminator gives back what it received
  EXPECT_TRUE(c->had_next);            // the appended terminator follows c

  // Running again rebuilds nothing stateful: the same answer.
  log.clear();
  EXPECT_EQ(handler(WithHeight(3), nullptr, true).ctx.BlockHeight(), 42);
  EXPECT_EQ(log.size(), 3u);
}

TEST(AnteChain, ExplicitTerminatorIsNotDoubled) {
  std::vector<std::string> log;
  auto a = std::make_shared<Step>("a", &log);
  auto t = std::make_shared<Terminator>();
  auto handler = ChainAnteDecorators({a, t});
  EXPECT_EQ(handler(WithHeight(5), nullptr, false).ctx.BlockHeight(), 5);
  EXPECT_TRUE(a->had_next);

  // The terminator alone answers the given context unchanged.
  auto only = ChainAnteDecorators({std::make_shared<Terminator>()});
  AnteResult r = only(WithHeight(8), nullptr, false);
  EXPECT_EQ(r.ctx.BlockHeight(), 8);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(Terminator().AnteHandle(WithHeight(2), nullptr, true, nullptr).ctx.BlockHeight(), 2);
}

TEST(AnteChain, ErrorStopsTheChain) {
  std::vector<std::string> log;
  auto a = std::make_shared<Step>("a", &log);
  auto b = std::make_shared<Step>("b", &log);
  b->fail = platform::Error("sdk", 5, "insufficient funds");
  auto c = std::make_shared<Step>("c", &log);
  auto d = std::make_shared<Step>("d", &log);
  a->set_height = 11;
  AnteResult r = ChainAnteDecorators({a, b, c, d})(WithHeight(1), nullptr, false);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "insufficient funds");
  EXPECT_EQ(r.ctx.BlockHeight(), 11);  // the context b answered with, passed through by a
}

TEST(AnteChain, SingleDecoratorGetsATerminatorAsNext) {
  std::vector<std::string> log;
  auto a = std::make_shared<Step>("a", &log);
  AnteResult r = ChainAnteDecorators({a})(WithHeight(4), nullptr, false);
  EXPECT_TRUE(a->had_next);
  EXPECT_EQ(r.ctx.BlockHeight(), 4);
  EXPECT_FALSE(r.err.has_value());
}

TEST(AnteChain, EmptyListRaises) {
  try {
    ChainAnteDecorators({});
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "runtime error: index out of range [-1]");
  }
}

}  // namespace
}  // namespace framework::types
