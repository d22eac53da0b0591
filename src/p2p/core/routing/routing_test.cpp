#include "p2p/core/routing/routing.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/core/crypto/key_types.h"

namespace p2p::core::routing {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;

QueryEventPtr Event(int n) {
  auto e = std::make_shared<QueryEvent>();
  e->Type = DialingPeer;
  e->Extra = std::to_string(n);
  return e;
}

TEST(QueryEvents, PublishWithoutRegistrationReturnsAtOnce) {
  PublishQueryEvent(cc::Background(), Event(0));
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  PublishQueryEvent(ctx, Event(0));
  cancel();
}

TEST(QueryEvents, BufferThenBlockThenClose) {
  auto [parent, cancel] = cc::WithCancel(cc::Background());
  auto [ctx, events] = RegisterForQueryEvents(parent);
  for (int i = 0; i < 16; ++i) PublishQueryEvent(ctx, Event(i));
  // The 17th waits for room; its own context ending lets it go and drops the event.
  auto [short_ctx, short_cancel] = cc::WithTimeout(ctx, 50ms);
  PublishQueryEvent(short_ctx, Event(16));
  short_cancel();

  // A publisher blocked on a full channel is released when the registering context ends.
  std::atomic<bool> returned{false};
  std::thread blocked([&, c = ctx] {
    PublishQueryEvent(c, Event(17));
    returned = true;
  });
  cancel();
  blocked.join();
  EXPECT_TRUE(returned);

  for (int i = 0; i < 16; ++i) {
    auto [ev, ok] = events.Recv();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ev->Extra, std::to_string(i));
  }
  auto [ev, ok] = events.Recv();
  EXPECT_FALSE(ok);  // closed once the registering context ended
  PublishQueryEvent(ctx, Event(99));  // after closing: returns at once
}

TEST(QueryEvents, ReaderReceivesInOrder) {
  auto [parent, cancel] = cc::WithCancel(cc::Background());
  auto [ctx, events] = RegisterForQueryEvents(parent);
  std::thread publisher([c = ctx] {
    for (int i = 0; i < 100; ++i) PublishQueryEvent(c, Event(i));
  });
  for (int i = 0; i < 100; ++i) {
    auto [ev, ok] = events.Recv();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ev->Extra, std::to_string(i));
  }
  publisher.join();
  cancel();
}

TEST(QueryEvents, Json) {
  QueryEvent e;
  e.Type = DialingPeer;
  EXPECT_EQ(e.MarshalJSON(), R"({"Extra":"","ID":"","Responses":null,"Type":7})");

  auto key = crypto::GenerateKeyPair(1, 0);
  peer::ID id = *peer::IDFromPublicKey(*key->second);
  e.ID = id;
  e.Responses.emplace();
  EXPECT_EQ(e.MarshalJSON(), R"({"Extra":"","ID":")" + id.String() + R"(","Responses":[],"Type":7})");
  e.Responses->push_back(std::make_shared<peer::AddrInfo>(peer::AddrInfo{id, {multiaddr::StringCast("/ip4/1.2.3.4/tcp/1")}}));
  e.Extra = "x";
  std::string json = e.MarshalJSON();

  QueryEvent back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.ID, id);
  EXPECT_EQ(back.Type, DialingPeer);
  EXPECT_EQ(back.Extra, "x");
  ASSERT_TRUE(back.Responses && back.Responses->size() == 1);
  EXPECT_EQ((*back.Responses)[0]->Addrs[0].String(), "/ip4/1.2.3.4/tcp/1");

  // An empty "ID" leaves the identity; a bad one changes nothing.
  ASSERT_TRUE(back.UnmarshalJSON(R"({"ID":"","Type":3,"extra":"y"})"));
  EXPECT_EQ(back.ID, id);
  EXPECT_EQ(back.Type, QueryError);
  EXPECT_EQ(back.Extra, "y");
  EXPECT_FALSE(back.UnmarshalJSON(R"({"ID":"Qm0","Type":1})"));
  EXPECT_EQ(back.Type, QueryError);
  EXPECT_FALSE(back.UnmarshalJSON(R"({"Type":"x"})"));
  EXPECT_FALSE(back.UnmarshalJSON(R"({"Responses":[{"ID":5}]})"));
  EXPECT_FALSE(back.UnmarshalJSON("{"));
}

TEST(RoutingOptions, ApplyStopsAtTheFirstError) {
  Options o;
  int third = 0;
  auto r = o.Apply({[](Options& x) -> platform::Result<void> {
                      x.Offline = true;
                      return {};
                    },
                    [](Options&) -> platform::Result<void> { return platform::Err("second failed"); },
                    [&](Options&) -> platform::Result<void> {
                      ++third;
                      return {};
                    }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "second failed");
  EXPECT_TRUE(o.Offline);
  EXPECT_EQ(third, 0);

  Options src;
  src.Expired = true;
  src.Other.emplace();
  (*src.Other)["k"] = 5;
  Options dst;
  ASSERT_TRUE(dst.Apply({src.ToOption()}));
  EXPECT_TRUE(dst.Expired);
  ASSERT_TRUE(dst.Other);
  EXPECT_EQ(std::any_cast<int>(dst.Other->at("k")), 5);
  ASSERT_TRUE(dst.Apply({Options().ToOption()}));
  EXPECT_FALSE(dst.Other.has_value());
}

class Store : public ValueStore {
 public:
  std::vector<std::string> asked;
  platform::Bytes value;
  platform::Result<platform::Bytes> GetValue(const Context&, std::string_view key, const std::vector<Option>&) override {
    asked.emplace_back(key);
    return value;
  }
  platform::Result<void> PutValue(const Context&, std::string_view, platform::ByteView,
                                  const std::vector<Option>&) override {
    return {};
  }
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context&, std::string_view,
                                                      const std::vector<Option>&) override {
    return std::unexpected(ErrNotSupported());
  }
};

class FetchingStore : public Store, public PubKeyFetcher {
 public:
  int fetched = 0;
  crypto::PubKeyPtr key;
  platform::Result<crypto::PubKeyPtr> GetPublicKey(const Context&, const peer::ID&) override {
    ++fetched;
    return key;
  }
};

TEST(RoutingKeys, GetPublicKeyOrder) {
  auto ed = crypto::GenerateKeyPair(1, 0);
  auto rsa = crypto::GenerateKeyPair(0, 2048);
  peer::ID inline_id = *peer::IDFromPublicKey(*ed->second);
  peer::ID hashed_id = *peer::IDFromPublicKey(*rsa->second);

  Store plain;
  auto k = GetPublicKey(plain, cc::Background(), inline_id);
  ASSERT_TRUE(k);
  EXPECT_TRUE((*k)->Equals(*ed->second));
  EXPECT_TRUE(plain.asked.empty());

  FetchingStore fetching;
  fetching.key = rsa->second;
  ASSERT_TRUE(GetPublicKey(fetching, cc::Background(), hashed_id));
  EXPECT_EQ(fetching.fetched, 1);
  EXPECT_TRUE(fetching.asked.empty());

  plain.value = *rsa->second->Bytes();
  auto fromStore = GetPublicKey(plain, cc::Background(), hashed_id);
  ASSERT_TRUE(fromStore);
  EXPECT_TRUE((*fromStore)->Equals(*rsa->second));
  ASSERT_EQ(plain.asked.size(), 1u);
  EXPECT_EQ(plain.asked[0], "/pk/" + hashed_id.raw());
}

}  // namespace
}  // namespace p2p::core::routing
