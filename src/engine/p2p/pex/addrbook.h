// The address book: the chain peers this node has heard of, in 256 new buckets (addresses not
// yet proven) and 64 old buckets (peers that behaved well). Placement is by a keyed double
// SHA-256 of the address's network group and its source's group, so one source group reaches
// at most 32 new buckets and one address group at most 4 old buckets. The book is saved to its
// JSON file every minute and when it stops, always through a temporary file and a rename.
//
// One lock serialises every operation (saving included); any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/libs/rand/rand.h"
#include "engine/libs/service/service.h"
#include "engine/p2p/netaddress.h"
#include "engine/p2p/switch.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/gotext/time.h"

namespace engine::p2p::pex {

inline constexpr uint8_t bucketTypeNew = 0x01;
inline constexpr uint8_t bucketTypeOld = 0x02;
inline constexpr int newBucketCount = 256;
inline constexpr int oldBucketCount = 64;
inline constexpr int newBucketSize = 64;
inline constexpr int oldBucketSize = 64;
inline constexpr int maxNewBucketsPerAddress = 4;
inline constexpr int newBucketsPerGroup = 32;
inline constexpr int oldBucketsPerGroup = 4;
inline constexpr int needAddressThreshold = 1000;
inline constexpr int minGetSelection = 32;
inline constexpr int getSelectionPercent = 23;
inline constexpr int maxGetSelection = 250;
inline constexpr auto dumpAddressInterval = std::chrono::seconds(60);

using Time = platform::gotext::Time;

struct knownAddress {
  NetAddressPtr Addr;
  NetAddressPtr Src;
  std::vector<int> Buckets;
  int32_t Attempts = 0;
  uint8_t BucketType = bucketTypeNew;
  Time LastAttempt;
  Time LastSuccess;

  const ID& GetID() const { return Addr->ID; }
  bool isOld() const { return BucketType == bucketTypeOld; }
  bool isNew() const { return BucketType == bucketTypeNew; }
  int addBucketRef(int idx);
  int removeBucketRef(int idx);
  bool isBad(const Time& now) const;
};
using KnownAddressPtr = std::shared_ptr<knownAddress>;

// What the peer exchange uses of a book.
class AddrBook : public p2p::AddrBook {
 public:
  virtual void AddPrivateIDs(const std::vector<std::string>& ids) = 0;
  virtual void MarkBad(const NetAddressPtr& addr) = 0;
  virtual void MarkAttempt(const NetAddressPtr& addr) = 0;
  virtual bool IsGood(const NetAddressPtr& addr) = 0;
  virtual std::string GetAddress(const NetAddressPtr& addr) = 0;
  virtual int Size() = 0;
  virtual bool Empty() = 0;
  virtual bool NeedMoreAddrs() = 0;
  virtual NetAddressPtr PickAddress(int biasTowardsNewAddrs) = 0;
  virtual std::vector<NetAddressPtr> GetSelection() = 0;
  virtual std::vector<NetAddressPtr> GetSelectionWithBias(int biasTowardsNewAddrs) = 0;
  virtual libs::service::Service& AsService() = 0;
};

class addrBook final : public AddrBook, public libs::service::BaseService {
 public:
  addrBook(std::string filePath, bool routabilityStrict);
  ~addrBook() override;

  // Service: OnStart loads the file ("Error opening file %s: %v", "Error reading file %s: %v"
  // and "Invalid bucket type" stop the start) and starts the save thread; stopping ends that
  // thread, which saves once more.
  platform::Result<void> OnStart() override;
  void OnStop() override;
  libs::service::Service& AsService() override { return *this; }

  void AddOurAddress(const NetAddressPtr& addr) override;
  bool OurAddress(const NetAddressPtr& addr) override;
  void AddPrivateIDs(const std::vector<std::string>& ids) override;
  platform::Result<void> AddAddress(const NetAddressPtr& addr, const NetAddressPtr& src) override;
  void RemoveAddress(const NetAddressPtr& addr) override;
  void MarkBad(const NetAddressPtr& addr) override { RemoveAddress(addr); }
  void MarkAttempt(const NetAddressPtr& addr) override;
  void MarkGood(const ID& id) override;
  bool IsGood(const NetAddressPtr& addr) override;
  bool HasAddress(const NetAddressPtr& addr) override;
  std::string GetAddress(const NetAddressPtr& addr) override;
  int Size() override;
  bool Empty() override { return Size() == 0; }
  bool NeedMoreAddrs() override { return Size() < needAddressThreshold; }
  NetAddressPtr PickAddress(int biasTowardsNewAddrs) override;
  std::vector<NetAddressPtr> GetSelection() override;
  std::vector<NetAddressPtr> GetSelectionWithBias(int biasTowardsNewAddrs) override;
  void Save() override;
  const std::string& FilePath() const { return filePath_; }
  // Blocks until the save thread has ended.
  void Wait();

  // Placement, exposed for tests.
  int calcNewBucket(const NetAddress& addr, const NetAddress& src) const;
  int calcOldBucket(const NetAddress& addr) const;
  std::string groupKey(const NetAddress& na) const;
  std::string Key() const;
  // Test hooks: the entry for an ID, and the bucket sizes.
  std::optional<knownAddress> EntryForTest(const ID& id);
  size_t BucketSizeForTest(uint8_t type, int idx);
  void SetNowForTest(std::function<Time()> now) { now_ = std::move(now); }

 private:
  platform::Result<void> addAddress(const NetAddressPtr& addr, const NetAddressPtr& src) REQUIRES(mtx_);
  void addToNewBucket(const KnownAddressPtr& ka, int idx) REQUIRES(mtx_);
  bool addToOldBucket(const KnownAddressPtr& ka, int idx) REQUIRES(mtx_);
  void removeFromBucket(const KnownAddressPtr& ka, uint8_t type, int idx) REQUIRES(mtx_);
  void removeFromAllBuckets(const KnownAddressPtr& ka) REQUIRES(mtx_);
  void expireNew(int idx) REQUIRES(mtx_);
  KnownAddressPtr pickOldest(uint8_t type, int idx) REQUIRES(mtx_);
  void moveToOld(const KnownAddressPtr& ka) REQUIRES(mtx_);
  std::vector<NetAddressPtr> randomPickAddresses(uint8_t type, int num) REQUIRES(mtx_);
  std::map<std::string, KnownAddressPtr>& bucket(uint8_t type, int idx) REQUIRES(mtx_);
  int size() const REQUIRES(mtx_);
  platform::Result<void> loadFromFile();
  void saveToFile() REQUIRES(mtx_);
  void saveRoutine();

  mutable platform::concurrency::Mutex mtx_;
  libs::rand::Rand rand_;
  std::set<std::string> ourAddrs_ GUARDED_BY(mtx_);
  std::set<ID> privateIDs_ GUARDED_BY(mtx_);
  std::map<ID, KnownAddressPtr> addrLookup_ GUARDED_BY(mtx_);
  std::vector<std::map<std::string, KnownAddressPtr>> bucketsOld_ GUARDED_BY(mtx_);
  std::vector<std::map<std::string, KnownAddressPtr>> bucketsNew_ GUARDED_BY(mtx_);
  int nOld_ GUARDED_BY(mtx_) = 0;
  int nNew_ GUARDED_BY(mtx_) = 0;
  const std::string filePath_;
  std::string key_;  // set at construction and by the load, before any other thread
  const bool routabilityStrict_;
  std::function<Time()> now_ = [] { return Time::Now(); };
  platform::concurrency::Thread saveThread_;
};

std::shared_ptr<addrBook> NewAddrBook(const std::string& filePath, bool routabilityStrict);

}  // namespace engine::p2p::pex
