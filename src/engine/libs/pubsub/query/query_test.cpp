#include "engine/libs/pubsub/query/query.h"

#include <gtest/gtest.h>

namespace engine::libs::pubsub::query {
namespace {

std::string ParseErr(const std::string& rule, int b, int e, const std::string& text) {
  return "\nparse error near " + rule + " (line 1 symbol " + std::to_string(b) + " - line 1 symbol " +
         std::to_string(e) + "):\n\"" + text + "\"\n";
}

TEST(EventQueryParse, ErrorsNameTheFarthestToken) {
  struct Case {
    std::string query;
    std::string want;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"tm.event='NewBlock'", ""},
      {"tm.event = 'Tx' AND tx.height > 5", ""},
      {"tm.event='Tx' and tx.height>5", ""},
      {"a=5.", ""},
      {"a CONTAINS 'b' AnD c EXISTS", ""},
      {"t <= TIME 2020-01-01T10:00:00+08:00 AND d > date 2019-12-31", ""},
      {"date.x = DATE 2020-19-01", ""},
      {"tm.event='Tx'AND tx.height>5", ParseErr("PegText", 11, 15, "'Tx'")},
      {" tm.event='Tx'", ParseErr("Unknown", 1, 1, "")},
      {"tm.event='Tx' ", ParseErr("PegText", 11, 15, "'Tx'")},
      {"tm.event='Tx", ParseErr("equal", 10, 11, "=")},
      {"tx.height > -5", ParseErr("g", 12, 13, ">")},
      {"tx.height = 05", ParseErr("PegText", 14, 15, "0")},
      {"tx.height < 'x'", ParseErr("l", 12, 13, "<")},
      {"a = 12x", ParseErr("digit", 7, 8, "2")},
      {"", ParseErr("Unknown", 1, 1, "")},
      {"a\tb = 'x'", ParseErr("PegText", 2, 3, "a")},
      {"a = 'x'  AND  b = 1", ""},
      {"a = 'x' AND", ParseErr("and", 10, 13, "AND")},  // a dropped token still counts
  };
  for (const auto& c : cases) {
    auto q = Query::New(c.query);
    if (c.want.empty()) {
      EXPECT_TRUE(q.has_value()) << c.query << ": " << (q ? "" : q.error().Text());
      if (q) {
        EXPECT_EQ((*q)->String(), c.query);
      }
    } else {
      ASSERT_FALSE(q.has_value()) << c.query;
      EXPECT_EQ(q.error().Text(), c.want) << c.query;
    }
  }
}

TEST(EventQueryParse, ConditionsCarryKeysOperatorsAndOperands) {
  auto q = Query::MustParse("tm.event = 'Tx' AND tx.height > 5 AND r>=1.25 AND k EXISTS AND d < DATE 2020-01-02");
  auto cs = q->Conditions();
  ASSERT_TRUE(cs.has_value());
  ASSERT_EQ(cs->size(), 5u);
  EXPECT_EQ((*cs)[0].CompositeKey, "tm.event");
  EXPECT_EQ((*cs)[0].Op, Operator::OpEqual);
  EXPECT_EQ(std::get<std::string>((*cs)[0].Operand), "Tx");
  EXPECT_EQ((*cs)[1].Op, Operator::OpGreater);
  EXPECT_EQ(std::get<int64_t>((*cs)[1].Operand), 5);
  EXPECT_EQ((*cs)[2].Op, Operator::OpGreaterEqual);
  EXPECT_EQ(std::get<double>((*cs)[2].Operand), 1.25);
  EXPECT_EQ((*cs)[3].Op, Operator::OpExists);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*cs)[3].Operand));
  EXPECT_EQ(std::get<Instant>((*cs)[4].Operand).seconds, 1577923200);
  EXPECT_EQ(std::get<double>((*Query::MustParse("a=5.")->Conditions())[0].Operand), 5.0);
}

TEST(EventQueryParse, UnreadableLiteralsFailLater) {
  struct Case {
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"d = DATE 2020-19-01",
       "got parsing time \"2020-19-01\": month out of range while trying to parse 2020-19-01 as time.Time / "
       "'2006-01-02' (should never happen if the grammar is correct)"},
      {"d = DATE 2021-02-29",
       "got parsing time \"2021-02-29\": day out of range while trying to parse 2021-02-29 as time.Time / "
       "'2006-01-02' (should never happen if the grammar is correct)"},
      {"t = TIME 2020-01-01T24:00:00Z",
       "got parsing time \"2020-01-01T24:00:00Z\": hour out of range while trying to parse "
       "2020-01-01T24:00:00Z as time.Time / RFC3339 (should never happen if the grammar is correct)"},
      {"n = 99999999999999999999",
       "got strconv.ParseInt: parsing \"99999999999999999999\": value out of range while trying to parse "
       "99999999999999999999 as int64 (should never happen if the grammar is correct)"},
  };
  for (const auto& c : cases) {
    auto q = Query::New(c.query);
    ASSERT_TRUE(q.has_value()) << c.query;
    auto cs = (*q)->Conditions();
    ASSERT_FALSE(cs.has_value()) << c.query;
    EXPECT_EQ(cs.error().Text(), c.want);
    auto m = (*q)->Matches({{"x", {"1"}}});
    ASSERT_FALSE(m.has_value());  // reached, as it is the first condition
    EXPECT_EQ(m.error().Text(), c.want);
  }
  // A condition after the deciding one is never read.
  auto q = Query::MustParse("a = 'no' AND d = DATE 2020-19-01");
  auto m = q->Matches({{"a", {"yes"}}});
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(*m);
}

TEST(EventQueryParse, MustParseRaises) {
  try {
    Query::MustParse("bad query");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("failed to parse bad query: \nparse error near", 0), 0u) << p.what();
  }
}

TEST(EventQueryMatch, Table) {
  struct Case {
    std::string query;
    Events events;
    std::string want;  // "true", "false" or the error text
  };
  const std::vector<Case> cases = {
      {"tx.height > 5", {{"tx.height", {"5"}}}, "false"},
      {"tx.height > 5", {{"tx.height", {"6"}}}, "true"},
      {"tx.height > 5", {{"tx.height", {"h7"}}}, "true"},
      {"tx.height > 5", {{"tx.height", {"-9"}}}, "true"},
      {"tx.height > 5", {{"tx.height", {"abc"}}},
       "failed to convert value  from event attribute to int64: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"tx.height > 5", {{"tx.height", {"1.2.3"}}},
       "failed to convert value 1.2.3 from event attribute to float64: strconv.ParseFloat: parsing \"1.2.3\": "
       "invalid syntax"},
      {"tx.height = 5", {{"tx.height", {"5.9"}}}, "true"},
      {"tx.height >= 5.5", {{"tx.height", {"5.5"}}}, "true"},
      {"tx.height < 5.5", {{"tx.height", {"x"}}},
       "failed to convert value  from event attribute to float64: strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"k = 'b'", {{"k", {"a", "b"}}}, "true"},
      {"k = 'b'", {{"j", {"b"}}}, "false"},
      {"k > 1", {{"k", {"x", "2"}}},
       "failed to convert value  from event attribute to int64: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"k > 1", {{"k", {"2", "x"}}}, "true"},
      {"block.time >= TIME 2020-01-01T00:00:00Z", {{"block.time", {"2020-01-01T08:00:00+08:00"}}}, "true"},
      {"block.time > TIME 2020-01-01T00:00:00Z", {{"block.time", {"2020-01-01T08:00:00.5+08:00"}}}, "true"},
      {"block.time >= TIME 2020-01-01T00:00:00Z", {{"block.time", {"2020-01-02"}}}, "true"},
      {"block.time < DATE 2020-01-01", {{"block.time", {"2019-12-31T23:59:59Z"}}}, "true"},
      {"block.time = DATE 2020-01-01", {{"block.time", {"2020-01-01T00:00:00Z"}}}, "true"},
      {"block.time < DATE 2020-01-01", {{"block.time", {"yesterday"}}},
       "failed to convert value yesterday from event attribute to time.Time: parsing time \"yesterday\" as "
       "\"2006-01-02\": cannot parse \"yesterday\" as \"2006\""},
      {"tx EXISTS", {{"tx.hash", {"any"}}}, "true"},
      {"t EXISTS", {{"tm.event", {"any"}}}, "true"},
      {"tx.hash EXISTS", {{"tx.height", {"any"}}}, "false"},
      {"tx.hash EXISTS", {{"tx.hash", {}}}, "true"},
      {"a CONTAINS ''", {{"a", {"any value"}}}, "true"},
      {"a CONTAINS 'b'", {{"a", {"abc"}}}, "true"},
      {"a CONTAINS 'z'", {{"a", {"abc"}}}, "false"},
      {"a = 'x' AND b > 2", {{"a", {"x"}}, {"b", {"3"}}}, "true"},
      {"a = 'x' AND b > 2", {{"a", {"x"}}, {"b", {"1"}}}, "false"},
      {"a EXISTS", {}, "false"},
  };
  for (const auto& c : cases) {
    auto q = Query::New(c.query);
    ASSERT_TRUE(q.has_value()) << c.query;
    auto m = (*q)->Matches(c.events);
    std::string got = m ? (*m ? "true" : "false") : m.error().Text();
    EXPECT_EQ(got, c.want) << c.query;
  }
}

}  // namespace
}  // namespace engine::libs::pubsub::query
