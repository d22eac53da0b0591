#include "engine/p2p/pex/addrbook.h"
#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace engine::p2p::pex {
namespace {

namespace fs = std::filesystem;

// A 40-digit ID from a number.
std::string IDOf(int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", n);
  return buf;
}

NetAddressPtr Addr(int n, const std::string& ip, uint16_t port = 26656) {
  return std::make_shared<NetAddress>(IDOf(n), *IP::Parse(ip), port);
}

// A routable address in its own /16 group for every n below 25000.
NetAddressPtr Spread(int n) {
  int a = 20 + n / 256, b = n % 256;
  return Addr(n + 1, std::to_string(a) + "." + std::to_string(b) + ".1.1");
}

using platform::testing::TempDir;

TEST(AddrBook, RefusesWhatItMustNotKeep) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  auto ours = Addr(1, "5.6.7.8");
  book->AddOurAddress(ours);
  book->AddPrivateIDs({IDOf(9)});
  auto src = Addr(2, "8.8.4.4");
  struct Case {
    NetAddressPtr addr, src;
    std::string want;
    bool privateAddr;
  };
  const std::vector<Case> cases = {
      {nullptr, src, "Cannot add a nil address. Got (addr, src) = (<nil-NetAddress>, " + src->String() + ")", false},
      {std::make_shared<NetAddress>("", *IP::Parse("5.5.5.5"), 1), src,
       "Cannot add invalid address 5.5.5.5:1: invalid ID: no ID", false},
      {Addr(9, "9.9.9.9"), src, "Cannot add private peer with address " + Addr(9, "9.9.9.9")->String(), true},
      {Addr(3, "9.9.9.9"), Addr(9, "1.1.1.1"),
       "Cannot add peer coming from private peer with address " + Addr(9, "1.1.1.1")->String(), true},
      {ours, src, "Cannot add ourselves with address " + ours->String(), false},
      {Addr(4, "192.168.1.5"), src, "Cannot add non-routable address " + Addr(4, "192.168.1.5")->String(), false},
  };
  for (const auto& c : cases) {
    auto r = book->AddAddress(c.addr, c.src);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(isPrivateAddr(r.error()), c.privateAddr) << c.want;
  }
  EXPECT_TRUE(book->Empty());
  // Without strict routability a private-range address is kept.
  auto loose = NewAddrBook(d.File("loose.json"), false);
  EXPECT_TRUE(loose->AddAddress(Addr(4, "192.168.1.5"), src));
  EXPECT_EQ(loose->Size(), 1);
}

TEST(AddrBook, GroupKeys) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  struct Case {
    const char* ip;
    const char* group;
  };
  for (auto c : std::vector<Case>{{"1.2.3.4", "1.2.0.0/16"},
                                  {"1.2.200.9", "1.2.0.0/16"},
                                  {"::ffff:1.2.3.4", "1.2.0.0/16"},
                                  {"2001:470:1:2::1", "2001:470::/36"},
                                  {"2001:db9:1::1", "2001:db9::/32"},
                                  {"2002:0102:0304::1", "1.2.0.0/16"},
                                  {"64:ff9b::0506:0708", "5.6.0.0/16"},
                                  {"2001:0:1:2:3:4:fefd:fcfb", "1.2.0.0/16"},
                                  {"127.0.0.1", "local"},
                                  {"10.1.2.3", "unroutable"}}) {
    EXPECT_EQ(book->groupKey(*Addr(1, c.ip)), c.group) << c.ip;
  }
}

TEST(AddrBook, PlacementKeepsToItsGroupLimits) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  // One source group reaches at most 32 new buckets, whatever the addresses' groups.
  std::set<int> newBuckets;
  auto src = Addr(1, "8.8.8.8");
  for (int i = 0; i < 3000; ++i) newBuckets.insert(book->calcNewBucket(*Spread(i), *src));
  EXPECT_LE(newBuckets.size(), 32u);
  EXPECT_GT(newBuckets.size(), 16u);
  // One address group reaches at most 4 old buckets.
  std::set<int> oldBuckets;
  for (int i = 0; i < 500; ++i) {
    oldBuckets.insert(book->calcOldBucket(*Addr(i + 1, "3.4." + std::to_string(i % 256) + "." + std::to_string(i / 256 + 1))));
  }
  EXPECT_LE(oldBuckets.size(), 4u);
  // Addresses of one group from one source land in one new bucket.
  EXPECT_EQ(book->calcNewBucket(*Addr(1, "1.2.3.4"), *src), book->calcNewBucket(*Addr(2, "1.2.200.9"), *src));
  for (int i = 0; i < 100; ++i) {
    int b = book->calcNewBucket(*Spread(i), *Spread(i));
    EXPECT_TRUE(b >= 0 && b < newBucketCount);
    int o = book->calcOldBucket(*Spread(i));
    EXPECT_TRUE(o >= 0 && o < oldBucketCount);
  }
}

TEST(AddrBook, NewBucketNeverExceedsItsSize) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  auto src = Addr(1, "8.8.8.8");
  // All of 1.2.0.0/16 from one source: one bucket.
  int idx = book->calcNewBucket(*Addr(2, "1.2.0.1"), *src);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(book->AddAddress(Addr(100 + i, "1.2.0." + std::to_string(i + 1)), src));
  }
  EXPECT_EQ(book->BucketSizeForTest(bucketTypeNew, idx), 65u);
  EXPECT_EQ(book->Size(), 65);
}

TEST(AddrBook, OldEntriesAreNotMovedByNewOffers) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  auto a = Addr(7, "7.7.7.7");
  ASSERT_TRUE(book->AddAddress(a, a));
  book->MarkGood(a->ID);
  EXPECT_TRUE(book->IsGood(a));
  EXPECT_TRUE(book->AddAddress(a, Addr(8, "8.8.8.8")));
  EXPECT_TRUE(book->AddAddress(Addr(7, "9.9.9.9"), a));
  EXPECT_EQ(book->GetAddress(a), a->String());
  EXPECT_EQ(book->Size(), 1);
  auto e = book->EntryForTest(a->ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Buckets.size(), 1u);
  EXPECT_EQ(e->BucketType, bucketTypeOld);
}

TEST(AddrBook, PromotionIntoAFullOldBucketDemotesTheOldest) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  // Fill one old bucket: addresses of one group, promoted, until a bucket holds 65.
  std::map<int, std::vector<NetAddressPtr>> byOld;
  for (int i = 0; i < 400; ++i) {
    auto a = Addr(i + 1, "3.4." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    byOld[book->calcOldBucket(*a)].push_back(a);
  }
  auto& fill = byOld.begin()->second;
  ASSERT_GE(fill.size(), 67u);
  int idx = byOld.begin()->first;
  for (size_t i = 0; i < 66; ++i) {
    ASSERT_TRUE(book->AddAddress(fill[i], Spread(static_cast<int>(i))));
    book->MarkGood(fill[i]->ID);
  }
  EXPECT_EQ(book->BucketSizeForTest(bucketTypeOld, idx), 65u);
  // The 66th found the bucket full: the oldest entry went back to the new table.
  int news = 0;
  for (size_t i = 0; i < 66; ++i) news += book->IsGood(fill[i]) ? 0 : 1;
  EXPECT_EQ(news, 1);
  EXPECT_EQ(book->Size(), 66);
}

TEST(AddrBook, SelectionSizes) {
  struct Case {
    int size;
    size_t want;
  };
  for (auto c : std::vector<Case>{{10, 10}, {200, 46}, {2000, 250}}) {
    TempDir d;
    auto book = NewAddrBook(d.File("addrbook.json"), true);
    for (int i = 0; i < c.size; ++i) ASSERT_TRUE(book->AddAddress(Spread(i), Spread(i)));
    ASSERT_EQ(book->Size(), c.size);
    auto sel = book->GetSelection();
    EXPECT_EQ(sel.size(), c.want) << c.size;
    std::set<std::string> distinct;
    for (const auto& a : sel) distinct.insert(a->String());
    EXPECT_EQ(distinct.size(), c.want);
  }
}

TEST(AddrBook, SelectionWithBiasPutsNewAddressesFirst) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(book->AddAddress(Spread(i), Spread(i)));
  for (int i = 0; i < 100; ++i) book->MarkGood(Spread(i)->ID);
  auto sel = book->GetSelectionWithBias(30);
  ASSERT_EQ(sel.size(), 46u);
  for (size_t i = 0; i < sel.size(); ++i) EXPECT_EQ(book->IsGood(sel[i]), i >= 14) << i;

  TempDir d2;
  auto onlyNew = NewAddrBook(d2.File("addrbook.json"), true);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(onlyNew->AddAddress(Spread(i), Spread(i)));
  auto s2 = onlyNew->GetSelectionWithBias(30);
  EXPECT_EQ(s2.size(), 32u);
  // Picking: a bias toward new with no new entries gives none; toward old with no old, a new.
  EXPECT_NE(onlyNew->PickAddress(0), nullptr);
  TempDir d3;
  auto onlyOld = NewAddrBook(d3.File("addrbook.json"), true);
  ASSERT_TRUE(onlyOld->AddAddress(Spread(1), Spread(1)));
  onlyOld->MarkGood(Spread(1)->ID);
  EXPECT_EQ(onlyOld->PickAddress(100), nullptr);
  EXPECT_NE(onlyOld->PickAddress(0), nullptr);
}

TEST(AddrBook, FileRoundTrip) {
  TempDir d;
  auto path = d.File("addrbook.json");
  {
    auto book = NewAddrBook(path, true);
    ASSERT_TRUE(book->Start());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(book->AddAddress(Spread(i), Spread(i + 1000)));
    for (int i = 0; i < 10; ++i) book->MarkGood(Spread(i)->ID);
    book->MarkAttempt(Spread(20));
    ASSERT_TRUE(book->Stop());  // saves once more
    book->Wait();
    auto back = NewAddrBook(path, true);
    ASSERT_TRUE(back->Start());
    EXPECT_EQ(back->Key(), book->Key());
    EXPECT_EQ(back->Size(), 50);
    for (int i = 0; i < 50; ++i) {
      auto a = book->EntryForTest(Spread(i)->ID), b = back->EntryForTest(Spread(i)->ID);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->Addr->String(), b->Addr->String());
      EXPECT_EQ(a->Src->String(), b->Src->String());
      EXPECT_EQ(a->Buckets, b->Buckets);
      EXPECT_EQ(a->BucketType, b->BucketType);
      EXPECT_EQ(a->Attempts, b->Attempts);
      EXPECT_TRUE(a->LastAttempt.Equal(b->LastAttempt));
      EXPECT_TRUE(a->LastSuccess.Equal(b->LastSuccess));
    }
  }
  // Only the book's file is left in the folder: the temporary file was renamed over it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("{\n\t\"key\": \"", 0), 0u);
  EXPECT_NE(text.find("\n\t\t{\n\t\t\t\"addr\": {\n\t\t\t\t\"id\": "), std::string::npos);
}

TEST(AddrBook, EmptyBookFile) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  book->Save();
  std::ifstream in(d.File("addrbook.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n\t\"key\": \"" + book->Key() + "\",\n\t\"addrs\": []\n}");
  EXPECT_EQ(book->Key().size(), 24u);
}

TEST(AddrBook, LoadsEntriesIntoTheirListedBuckets) {
  TempDir d;
  const std::string id = IDOf(5);
  std::ofstream(d.File("addrbook.json")) << "{\"key\": \"0123456789abcdef01234567\", \"addrs\": [{\"addr\": {\"id\": \"" + id +
                                 "\", \"ip\": \"1.2.3.4\", \"port\": 26656}, \"src\": {\"id\": \"" + id +
                                 "\", \"ip\": \"1.2.3.4\", \"port\": 26656}, \"buckets\": [3, 17], \"attempts\": 2,"
                                 " \"bucket_type\": 1, \"last_attempt\": \"2020-01-02T03:04:05.5+08:00\","
                                 " \"last_success\": \"0001-01-01T00:00:00Z\"},"
                                 // entries the book never writes are skipped
                                 "{\"addr\": {\"id\": \"" + IDOf(6) + "\", \"ip\": \"1.2.3.5\", \"port\": 1},"
                                 " \"buckets\": [300], \"bucket_type\": 1},"
                                 "{\"addr\": {\"id\": \"" + id + "\", \"ip\": \"1.2.3.6\", \"port\": 1},"
                                 " \"buckets\": [4], \"bucket_type\": 1}]}";
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  ASSERT_TRUE(book->Start());
  EXPECT_EQ(book->Key(), "0123456789abcdef01234567");
  EXPECT_EQ(book->Size(), 1);
  EXPECT_EQ(book->BucketSizeForTest(bucketTypeNew, 3), 1u);
  EXPECT_EQ(book->BucketSizeForTest(bucketTypeNew, 17), 1u);
  EXPECT_EQ(book->BucketSizeForTest(bucketTypeNew, 4), 0u);
  auto e = book->EntryForTest(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Attempts, 2);
  EXPECT_EQ(e->LastAttempt.UnixSeconds(), 1577905445);
}

TEST(AddrBook, UnreadableFilesStopTheStart) {
  TempDir d;
  std::ofstream(d.File("plain")) << "x";
  struct Case {
    std::string path;
    std::string content;  // written when not empty
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {d.File("plain") + "/addrbook.json", "", "Error opening file " + d.File("plain") + "/addrbook.json: "},
      {d.File("garbage.json"), "{not json", "Error reading file " + d.File("garbage.json") + ": "},
      {d.File("list.json"), "[1,2]", "Error reading file " + d.File("list.json") + ": "},
      {d.File("type.json"),
       "{\"key\":\"k\",\"addrs\":[{\"addr\":{\"id\":\"" + IDOf(1) + "\",\"ip\":\"1.2.3.4\",\"port\":1},\"buckets\":[1],"
       "\"bucket_type\":7}]}",
       "Invalid bucket type"},
      {d.File("badip.json"), "{\"key\":\"k\",\"addrs\":[{\"addr\":{\"id\":\"a\",\"ip\":\"x\",\"port\":1}}]}",
       "Error reading file "},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) std::ofstream(c.path) << c.content;
    auto book = NewAddrBook(c.path, true);
    auto r = book->Start();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text().rfind(c.wantPrefix, 0), 0u) << r.error().Text();
    if (!c.content.empty()) {
      std::ifstream in(c.path);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.content);  // left as it was
    }
  }
}

// The numbers of a book's entries are read as the integers the book writes: a number with a
// fraction or out of its field's range stops the start with the field's name and leaves the file
// as it was. Before, 1e300 was converted with undefined behaviour and a bucket type of 257 was
// cut to 1, placing the entry in the new buckets.
TEST(AddrBook, NumbersThatAreNotTheFieldsIntegersStopTheStart) {
  TempDir d;
  const auto path = d.File("addrbook.json");
  {
    auto book = NewAddrBook(path, true);
    ASSERT_TRUE(book->Start());
    ASSERT_TRUE(book->AddAddress(Spread(1), Spread(2)));
    ASSERT_TRUE(book->Stop());
    book->Wait();
  }
  std::ifstream in(path);
  const auto saved = nlohmann::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  struct Case {
    std::vector<std::string> field;  // the path to the number inside the entry
    std::string number;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{"attempts"}, "1e300", "attempts: expected an integer from -2147483648 to 2147483647, got 1e+300"},
      {{"attempts"}, "2.5", "attempts: expected an integer from -2147483648 to 2147483647, got 2.5"},
      {{"attempts"}, "4294967296", "attempts: expected an integer from -2147483648 to 2147483647, got 4294967296"},
      {{"bucket_type"}, "257", "bucket_type: expected an integer from 0 to 255, got 257"},
      {{"bucket_type"}, "-1", "bucket_type: expected an integer from 0 to 255, got -1"},
      {{"bucket_type"}, "1.0", "bucket_type: expected an integer from 0 to 255, got 1.0"},
      {{"buckets", "0"}, "1e300", "buckets: expected an integer from -2147483648 to 2147483647, got 1e+300"},
      {{"addr", "port"}, "1e300", "port: expected an integer from 0 to 65535, got 1e+300"},
      {{"src", "port"}, "70000", "port: expected an integer from 0 to 65535, got 70000"},
  };
  for (const auto& c : cases) {
    auto doc = saved;
    auto* at = &doc["addrs"][0];
    for (const auto& f : c.field) at = f == "0" ? &(*at)[0] : &(*at)[f];
    *at = nlohmann::json::parse(c.number);
    const std::string text = doc.dump(1, '\t');
    { std::ofstream(path, std::ios::trunc) << text; }
    auto book = NewAddrBook(path, true);
    auto r = book->Start();
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().Text(), "Error reading file " + path + ": " + c.why);
    book.reset();
    std::ifstream again(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
  }
}

// A file may hold what the book never writes: an old entry listed in two old buckets and an old
// bucket holding more entries than one past its size. Such entries are skipped, so that the
// moves between the tables keep their counts: before, promoting a new entry into that bucket lost
// the entry, and demoting the two-bucket entry made it new while it stayed counted as old, until
// after its removal the new table counted -1 entries and picking a new address never ended.
TEST(AddrBook, EntriesPastTheBookLimitsAreSkippedSoPromotionsKeepTheirCounts) {
  TempDir d;
  const auto path = d.File("addrbook.json");
  const std::string key = "0123456789abcdef01234567";
  { std::ofstream(path) << "{\"key\": \"" + key + "\", \"addrs\": []}"; }
  auto n = Spread(60), src = Spread(61);
  int oldIdx = 0, newIdx = 0;
  {
    auto probe = NewAddrBook(path, true);
    ASSERT_TRUE(probe->Start());
    oldIdx = probe->calcOldBucket(*n);
    newIdx = probe->calcNewBucket(*n, *src);
  }
  auto entry = [](const NetAddressPtr& a, std::vector<int> buckets, int type, const std::string& lastAttempt) {
    nlohmann::json addr{{"id", a->ID}, {"ip", a->IP.String()}, {"port", a->Port}};
    return nlohmann::json{{"addr", addr}, {"src", addr}, {"buckets", buckets}, {"attempts", 0},
                          {"bucket_type", type}, {"last_attempt", lastAttempt},
                          {"last_success", "0001-01-01T00:00:00Z"}};
  };
  nlohmann::json addrs = nlohmann::json::array();
  auto twoBuckets = Spread(50);
  addrs.push_back(entry(twoBuckets, {oldIdx, (oldIdx + 1) % oldBucketCount}, bucketTypeOld, "2001-01-01T00:00:00Z"));
  for (int i = 0; i < oldBucketSize + 2; ++i) {
    addrs.push_back(entry(Spread(100 + i), {oldIdx}, bucketTypeOld, "2020-01-01T00:00:00Z"));
  }
  addrs.push_back(entry(n, {newIdx}, bucketTypeNew, "2020-01-01T00:00:00Z"));
  { std::ofstream(path, std::ios::trunc) << nlohmann::json{{"key", key}, {"addrs", addrs}}.dump(); }

  auto book = NewAddrBook(path, true);
  ASSERT_TRUE(book->Start());
  ASSERT_EQ(book->Size(), oldBucketSize + 1 + 1);  // the bucket up to one past its size, and the new entry
  EXPECT_FALSE(book->EntryForTest(twoBuckets->ID));
  EXPECT_EQ(book->BucketSizeForTest(bucketTypeOld, oldIdx), static_cast<size_t>(oldBucketSize + 1));
  book->MarkGood(n->ID);
  EXPECT_TRUE(book->IsGood(n));
  EXPECT_EQ(book->Size(), oldBucketSize + 2);  // the oldest old entry went back to the new table
  EXPECT_TRUE(book->PickAddress(100));
  EXPECT_TRUE(book->PickAddress(0));
}

TEST(AddrBook, MarksAndRemovals) {
  TempDir d;
  auto book = NewAddrBook(d.File("addrbook.json"), true);
  auto a = Spread(3);
  ASSERT_TRUE(book->AddAddress(a, a));
  EXPECT_TRUE(book->HasAddress(a));
  EXPECT_FALSE(book->IsGood(a));
  book->MarkAttempt(a);
  book->MarkAttempt(a);
  EXPECT_EQ(book->EntryForTest(a->ID)->Attempts, 2);
  book->MarkGood(a->ID);
  EXPECT_EQ(book->EntryForTest(a->ID)->Attempts, 0);
  EXPECT_TRUE(book->IsGood(a));
  // Removal goes by node ID, whatever the stored address.
  book->RemoveAddress(std::make_shared<NetAddress>(a->ID, IP::V4(9, 9, 9, 9), 1));
  EXPECT_FALSE(book->HasAddress(a));
  EXPECT_TRUE(book->Empty());
  EXPECT_TRUE(book->NeedMoreAddrs());
}

}  // namespace
}  // namespace engine::p2p::pex
