#include "engine/libs/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/libs/pubsub/query/query.h"
#include "platform/concurrency/select.h"

namespace engine::libs::pubsub {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::Background;
using platform::concurrency::Empty;
using platform::concurrency::Select;

QueryPtr Q(const std::string& s) { return query::Query::MustParse(s); }

// Counts evaluations of a real query.
class CountingQuery : public Query {
 public:
  explicit CountingQuery(std::string s) : q_(query::Query::MustParse(s)) {}
  platform::Result<bool> Matches(const Events& e) const override {
    ++calls;
    return q_->Matches(e);
  }
  std::string String() const override { return q_->String(); }
  mutable std::atomic<int> calls{0};

 private:
  QueryPtr q_;
};

std::optional<Message> RecvWithin(const SubscriptionPtr& s, std::chrono::milliseconds d = 2000ms) {
  std::optional<Message> got;
  Select().Recv(s->Out(), [&](Message m) { got = std::move(m); }).Timeout(d).Run();
  return got;
}

bool CancelledWithin(const SubscriptionPtr& s, std::chrono::milliseconds d = 2000ms) {
  bool fired = false;
  Select().Recv(s->Cancelled(), [&] { fired = true; }).Timeout(d).Run();
  return fired;
}

struct Started {
  Server s;
  Started() { EXPECT_TRUE(s.Start().has_value()); }
  ~Started() {
    if (s.IsRunning()) (void)s.Stop();
  }
};

TEST(PubSub, DeliversToEveryMatchingSubscriberAndEvaluatesOncePerText) {
  Started srv;
  auto q = std::make_shared<CountingQuery>("tm.event = 'Tx'");
  auto a = srv.s.Subscribe(Background(), "a", q, {4});
  auto b = srv.s.Subscribe(Background(), "b", q, {4});
  auto other = srv.s.Subscribe(Background(), "c", Q("tm.event = 'NewBlock'"), {4});
  ASSERT_TRUE(a && b && other);
  ASSERT_TRUE(srv.s.PublishWithEvents(Background(), std::string("tx1"), {{"tm.event", {"Tx"}}}).has_value());
  auto ma = RecvWithin(*a), mb = RecvWithin(*b);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(std::any_cast<std::string>(ma->Data()), "tx1");
  EXPECT_EQ(&ma->Events(), &mb->Events());  // one shared event map
  EXPECT_EQ(q->calls, 1);
  EXPECT_FALSE(RecvWithin(*other, 20ms).has_value());
}

TEST(PubSub, CapacityRulesAndSlowSubscriber) {
  Started srv;
  EXPECT_THROW((void)srv.s.Subscribe(Background(), "x", Q("a EXISTS"), {0}), platform::Panic);
  EXPECT_THROW((void)srv.s.Subscribe(Background(), "x", Q("a EXISTS"), {-1}), platform::Panic);
  auto sub = srv.s.Subscribe(Background(), "slow", Q("a EXISTS"));
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)->Out().Cap(), 1u);
  ASSERT_TRUE(srv.s.PublishWithEvents(Background(), 1, {{"a", {"1"}}}).has_value());
  ASSERT_TRUE(srv.s.PublishWithEvents(Background(), 2, {{"a", {"2"}}}).has_value());
  ASSERT_TRUE(CancelledWithin(*sub));
  ASSERT_TRUE((*sub)->Err().has_value());
  EXPECT_EQ((*sub)->Err()->Text(), "client is not pulling messages fast enough");
  auto first = RecvWithin(*sub, 100ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::any_cast<int>(first->Data()), 1);
  // The record still holds the pair until the client unsubscribes.
  EXPECT_EQ(srv.s.NumClientSubscriptions("slow"), 1);
  EXPECT_TRUE(srv.s.Subscribe(Background(), "slow", Q("a EXISTS")).error().Is(ErrAlreadySubscribed()));
  EXPECT_TRUE(srv.s.Unsubscribe(Background(), "slow", Q("a EXISTS")).has_value());
  EXPECT_TRUE(srv.s.Subscribe(Background(), "slow", Q("a EXISTS")).has_value());
}

TEST(PubSub, UnsubscribeEndsSubscriptions) {
  Started srv;
  auto sub = srv.s.Subscribe(Background(), "c", Q("a EXISTS"));
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(srv.s.Unsubscribe(Background(), "c", Q("a EXISTS")).has_value());
  ASSERT_TRUE(CancelledWithin(*sub));
  EXPECT_TRUE((*sub)->Err()->Is(ErrUnsubscribed()));
  EXPECT_TRUE(srv.s.Unsubscribe(Background(), "c", Q("a EXISTS")).error().Is(ErrSubscriptionNotFound()));

  std::vector<SubscriptionPtr> subs;
  for (const char* q : {"a EXISTS", "b EXISTS", "c EXISTS"}) subs.push_back(*srv.s.Subscribe(Background(), "d", Q(q)));
  auto keep = srv.s.Subscribe(Background(), "e", Q("a EXISTS"));
  EXPECT_EQ(srv.s.NumClientSubscriptions("d"), 3);
  EXPECT_EQ(srv.s.NumClients(), 2);
  ASSERT_TRUE(srv.s.UnsubscribeAll(Background(), "d").has_value());
  for (const auto& s : subs) {
    ASSERT_TRUE(CancelledWithin(s));
    EXPECT_TRUE(s->Err()->Is(ErrUnsubscribed()));
  }
  EXPECT_EQ(srv.s.NumClientSubscriptions("d"), 0);
  EXPECT_EQ(srv.s.NumClients(), 1);
  EXPECT_TRUE(srv.s.UnsubscribeAll(Background(), "d").error().Is(ErrSubscriptionNotFound()));
  EXPECT_FALSE(CancelledWithin(*keep, 10ms));
}

TEST(PubSub, EmptyEventsReachNobodyAndFailedMatchSkipsTheRest) {
  Started srv;
  auto failing = *srv.s.Subscribe(Background(), "f", Q("a > 1"), {4});   // visited first
  auto later = *srv.s.Subscribe(Background(), "l", Q("b = 'y'"), {4});
  ASSERT_TRUE(srv.s.Publish(Background(), std::string("nothing")).has_value());
  ASSERT_TRUE(srv.s.PublishWithEvents(Background(), std::string("bad"), {{"a", {"x"}}, {"b", {"y"}}}).has_value());
  ASSERT_TRUE(srv.s.PublishWithEvents(Background(), std::string("good"), {{"a", {"2"}}, {"b", {"y"}}}).has_value());
  auto m1 = RecvWithin(failing), m2 = RecvWithin(later);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(std::any_cast<std::string>(m1->Data()), "good");
  EXPECT_EQ(std::any_cast<std::string>(m2->Data()), "good");
}

TEST(PubSub, UnbufferedSubscriberIsWaitedFor) {
  Started srv;
  auto sub = *srv.s.SubscribeUnbuffered(Background(), "u", Q("a EXISTS"));
  EXPECT_EQ(sub->Out().Cap(), 0u);
  platform::concurrency::Thread pub("pub", [&] {
    for (int i = 0; i < 3; ++i) (void)srv.s.PublishWithEvents(Background(), i, {{"a", {"1"}}});
  });
  for (int i = 0; i < 3; ++i) {
    auto m = RecvWithin(sub);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::any_cast<int>(m->Data()), i);
  }
  pub.Join();
  EXPECT_FALSE(CancelledWithin(sub, 10ms));
}

TEST(PubSub, StopCancelsWithoutReasonAndLaterCallsReturn) {
  Server s;
  ASSERT_TRUE(s.Start().has_value());
  auto sub = *s.Subscribe(Background(), "c", Q("a EXISTS"));
  ASSERT_TRUE(s.Stop().has_value());
  ASSERT_TRUE(CancelledWithin(sub));
  EXPECT_FALSE(sub->Err().has_value());
  EXPECT_TRUE(s.PublishWithEvents(Background(), 1, {{"a", {"1"}}}).has_value());
  EXPECT_TRUE(s.Subscribe(Background(), "n", Q("a EXISTS")).error().Is(ErrServerStopped()));
  EXPECT_EQ(s.NumClientSubscriptions("n"), 0);
  EXPECT_TRUE(s.Unsubscribe(Background(), "c", Q("a EXISTS")).has_value());
}

TEST(PubSub, ContextEndsAWaitingHandOver) {
  Server s;  // not started: nobody takes commands
  auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), 20ms);
  auto sub = s.Subscribe(ctx, "c", Q("a EXISTS"));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Text(), "context deadline exceeded");
  EXPECT_EQ(s.NumClients(), 0);
  auto pub = s.PublishWithEvents(ctx, 1, {{"a", {"1"}}});
  EXPECT_EQ(pub.error().Text(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(BufferCapacity(5) != nullptr, true);
  Server buffered({BufferCapacity(5), BufferCapacity(0)});
  EXPECT_EQ(buffered.BufferCapacity(), 5);
}

}  // namespace
}  // namespace engine::libs::pubsub
