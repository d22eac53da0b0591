#include "engine/p2p/pex/addrbook.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/crypto/crypto.h"
#include "engine/privval/write_file_atomic.h"
#include "platform/concurrency/select.h"
#include "platform/crypto/hash.h"

namespace engine::p2p::pex {

using Json = nlohmann::ordered_json;
using platform::Bytes;
using platform::Err;
using platform::Error;
using platform::Result;
using platform::concurrency::ScopedLock;

namespace {

constexpr int64_t kMinute = 60'000'000'000LL;
constexpr int64_t kDay = 24 * 60 * kMinute;

Bytes DoubleSha256(const Bytes& b) {
  auto h1 = platform::crypto::Sha256(b);
  auto h2 = platform::crypto::Sha256(Bytes(h1.begin(), h1.end()));
  return Bytes(h2.begin(), h2.end());
}

uint64_t BE64(const Bytes& d) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

void PutBE64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The /bits network of a 4- or 16-byte address, written "ip/bits".
std::string Network(const Bytes& ip, int bits) {
  Bytes m = ip;
  for (size_t i = 0; i < m.size(); ++i) {
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    m[i] = keep <= 0 ? 0 : static_cast<uint8_t>(m[i] & (0xff << (8 - keep)));
  }
  return IP(m).String() + "/" + std::to_string(bits);
}

Error AddrErr(const std::string& text, bool privateAddr = false) {
  return privateAddr ? Error(kPrivateAddrCodespace, 1, text) : Error(text);
}

std::string Str(const NetAddressPtr& a) { return NetAddressString(a.get()); }

Json AddrJson(const NetAddressPtr& a) {
  if (!a) return nullptr;
  return Json{{"id", a->ID}, {"ip", a->IP.Empty() ? "" : a->IP.String()}, {"port", a->Port}};
}

// An integer field within [lo, hi]. A number with a fraction or out of range is refused, not cut
// to fit: its conversion would be undefined, and a cut value (a bucket type of 257 read as 1)
// would place the entry where the file never said.
Result<int64_t> IntIn(const Json& v, const char* name, int64_t lo, int64_t hi) {
  bool ok = v.is_number_integer();
  int64_t x = 0;
  if (ok && v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    ok = u <= static_cast<uint64_t>(hi);
    x = ok ? static_cast<int64_t>(u) : 0;
  } else if (ok) {
    x = v.get<int64_t>();
  }
  if (!ok || x < lo || x > hi) {
    return Err(std::string(name) + ": expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", got " + v.dump());
  }
  return x;
}

Result<NetAddressPtr> AddrFromJson(const Json& j) {
  if (j.is_null()) return NetAddressPtr();
  if (!j.is_object()) return Err("address is not an object");
  auto na = std::make_shared<NetAddress>();
  if (j.contains("id")) na->ID = j.at("id").get<std::string>();
  if (j.contains("ip")) {
    auto t = j.at("ip").get<std::string>();
    if (!t.empty()) {
      auto ip = IP::Parse(t);
      if (!ip) return Err("invalid IP address: " + t);
      na->IP = *ip;
    }
  }
  if (j.contains("port")) {
    auto p = IntIn(j.at("port"), "port", 0, 65535);
    if (!p) return std::unexpected(p.error());
    na->Port = static_cast<uint16_t>(*p);
  }
  return na;
}

}  // namespace

// ---- knownAddress ----

int knownAddress::addBucketRef(int idx) {
  if (std::find(Buckets.begin(), Buckets.end(), idx) != Buckets.end()) return -1;
  Buckets.push_back(idx);
  return static_cast<int>(Buckets.size());
}

int knownAddress::removeBucketRef(int idx) {
  auto it = std::find(Buckets.begin(), Buckets.end(), idx);
  if (it == Buckets.end()) return -1;
  Buckets.erase(it);
  return static_cast<int>(Buckets.size());
}

bool knownAddress::isBad(const Time& now) const {
  if (BucketType == bucketTypeOld) return false;
  if (LastAttempt.UnixNanos() > now.Add(-kMinute).UnixNanos()) return false;
  if (LastAttempt.UnixNanos() < now.Add(-7 * kDay).UnixNanos()) return true;
  if (LastSuccess.IsZero() && Attempts >= 3) return true;
  if (LastSuccess.UnixNanos() < now.Add(-7 * kDay).UnixNanos() && Attempts >= 10) return true;
  return false;
}

// ---- addrBook ----

addrBook::addrBook(std::string filePath, bool routabilityStrict)
    : BaseService(nullptr, "AddrBook"), filePath_(std::move(filePath)), routabilityStrict_(routabilityStrict) {
  key_ = crypto::CRandHex(24);
  ScopedLock l(mtx_);
  bucketsNew_.resize(newBucketCount);
  bucketsOld_.resize(oldBucketCount);
}

addrBook::~addrBook() {
  (void)Stop();
  saveThread_.Join();
}

std::shared_ptr<addrBook> NewAddrBook(const std::string& filePath, bool routabilityStrict) {
  return std::make_shared<addrBook>(filePath, routabilityStrict);
}

std::map<std::string, KnownAddressPtr>& addrBook::bucket(uint8_t type, int idx) {
  return type == bucketTypeNew ? bucketsNew_[static_cast<size_t>(idx)] : bucketsOld_[static_cast<size_t>(idx)];
}

int addrBook::size() const {
  int s = nNew_ + nOld_;
  if (s < 0) {
    throw platform::Panic("Addrbook size " + std::to_string(s) + " (new: " + std::to_string(nNew_) +
                          " + old: " + std::to_string(nOld_) + ") is less than 0");
  }
  return s;
}

std::string addrBook::Key() const { return key_; }

Result<void> addrBook::OnStart() {
  if (auto r = loadFromFile(); !r) return r;
  saveThread_ = platform::concurrency::Thread("addrbook-save", [this] { saveRoutine(); });
  return {};
}

void addrBook::OnStop() {}

void addrBook::Wait() { saveThread_.Join(); }

void addrBook::saveRoutine() {
  platform::concurrency::Ticker ticker(dumpAddressInterval);
  for (;;) {
    bool quit = false;
    platform::concurrency::Select().Recv(ticker.C(), [&] { Save(); }).Recv(Quit(), [&] { quit = true; }).Run();
    if (quit) break;
  }
  ticker.Stop();
  Save();
}

void addrBook::AddOurAddress(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  Logger()->Info("Add our address to book", {"addr", Str(addr)});
  ourAddrs_.insert(Str(addr));
}

bool addrBook::OurAddress(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  return ourAddrs_.count(Str(addr)) != 0;
}

void addrBook::AddPrivateIDs(const std::vector<std::string>& ids) {
  ScopedLock l(mtx_);
  for (const auto& id : ids) privateIDs_.insert(id);
}

Result<void> addrBook::AddAddress(const NetAddressPtr& addr, const NetAddressPtr& src) {
  ScopedLock l(mtx_);
  return addAddress(addr, src);
}

void addrBook::RemoveAddress(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  auto it = addrLookup_.find(addr->ID);
  if (it == addrLookup_.end()) return;
  Logger()->Info("Remove address from book", {"addr", Str(addr)});
  removeFromAllBuckets(it->second);
}

void addrBook::MarkAttempt(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  auto it = addrLookup_.find(addr->ID);
  if (it == addrLookup_.end()) return;
  it->second->LastAttempt = now_();
  it->second->Attempts++;
}

void addrBook::MarkGood(const ID& id) {
  ScopedLock l(mtx_);
  auto it = addrLookup_.find(id);
  if (it == addrLookup_.end()) return;
  auto ka = it->second;
  auto now = now_();
  ka->LastAttempt = now;
  ka->LastSuccess = now;
  ka->Attempts = 0;
  if (ka->isNew()) moveToOld(ka);
}

bool addrBook::IsGood(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  auto it = addrLookup_.find(addr->ID);
  return it != addrLookup_.end() && it->second->isOld();
}

bool addrBook::HasAddress(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  return addrLookup_.count(addr->ID) != 0;
}

std::string addrBook::GetAddress(const NetAddressPtr& addr) {
  ScopedLock l(mtx_);
  auto it = addrLookup_.find(addr->ID);
  return it == addrLookup_.end() ? "" : Str(it->second->Addr);
}

int addrBook::Size() {
  ScopedLock l(mtx_);
  return size();
}

NetAddressPtr addrBook::PickAddress(int bias) {
  ScopedLock l(mtx_);
  if (size() == 0) return nullptr;
  bias = std::clamp(bias, 0, 100);
  double oldCorrelation = std::sqrt(static_cast<double>(nOld_)) * (100.0 - bias);
  double newCorrelation = std::sqrt(static_cast<double>(nNew_)) * bias;
  bool pickOld = (newCorrelation + oldCorrelation) * rand_.Float64() < oldCorrelation;
  auto& table = pickOld ? bucketsOld_ : bucketsNew_;
  if ((pickOld ? nOld_ : nNew_) == 0) return nullptr;
  for (;;) {
    auto& b = table[static_cast<size_t>(rand_.Intn(static_cast<int>(table.size())))];
    if (b.empty()) continue;
    int idx = rand_.Intn(static_cast<int>(b.size()));
    auto it = b.begin();
    std::advance(it, idx);
    return it->second->Addr;
  }
}

namespace {
int SelectionSize(int s) {
  int n = std::max(std::min(minGetSelection, s), s * getSelectionPercent / 100);
  return std::min(n, maxGetSelection);
}
}  // namespace

std::vector<NetAddressPtr> addrBook::GetSelection() {
  ScopedLock l(mtx_);
  int s = size();
  if (s == 0) return {};
  int n = SelectionSize(s);
  std::vector<NetAddressPtr> all;
  all.reserve(static_cast<size_t>(s));
  for (const auto& [id, ka] : addrLookup_) all.push_back(ka->Addr);
  for (int i = 0; i < n; ++i) {
    int j = i + libs::rand::Intn(s - i);
    std::swap(all[static_cast<size_t>(i)], all[static_cast<size_t>(j)]);
  }
  all.resize(static_cast<size_t>(n));
  return all;
}

std::vector<NetAddressPtr> addrBook::GetSelectionWithBias(int bias) {
  ScopedLock l(mtx_);
  int s = size();
  if (s == 0) return {};
  bias = std::clamp(bias, 0, 100);
  int n = SelectionSize(s);
  int required = std::max(static_cast<int>(std::round(static_cast<double>(bias) / 100.0 * n)), n - nOld_);
  auto sel = randomPickAddresses(bucketTypeNew, required);
  auto old = randomPickAddresses(bucketTypeOld, n - static_cast<int>(sel.size()));
  sel.insert(sel.end(), old.begin(), old.end());
  return sel;
}

std::vector<NetAddressPtr> addrBook::randomPickAddresses(uint8_t type, int num) {
  if (type != bucketTypeNew && type != bucketTypeOld) throw platform::Panic("unexpected bucketType");
  if (num <= 0) return {};
  auto& table = type == bucketTypeNew ? bucketsNew_ : bucketsOld_;
  std::vector<KnownAddressPtr> all;
  for (const auto& b : table) {
    for (const auto& [text, ka] : b) all.push_back(ka);
  }
  for (size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[static_cast<size_t>(rand_.Intn(static_cast<int>(i)))]);
  std::vector<NetAddressPtr> out;
  std::set<std::string> taken;
  for (const auto& ka : all) {
    if (static_cast<int>(out.size()) >= num) break;
    if (taken.insert(Str(ka->Addr)).second) out.push_back(ka->Addr);
  }
  return out;
}

void addrBook::Save() {
  ScopedLock l(mtx_);
  saveToFile();
}

Result<void> addrBook::addAddress(const NetAddressPtr& addr, const NetAddressPtr& src) {
  if (!addr || !src) {
    return Err(AddrErr("Cannot add a nil address. Got (addr, src) = (" + Str(addr) + ", " + Str(src) + ")"));
  }
  if (auto e = addr->Valid()) return Err(AddrErr("Cannot add invalid address " + Str(addr) + ": " + e->Text()));
  if (privateIDs_.count(addr->ID)) return Err(AddrErr("Cannot add private peer with address " + Str(addr), true));
  if (privateIDs_.count(src->ID)) {
    return Err(AddrErr("Cannot add peer coming from private peer with address " + Str(src), true));
  }
  if (ourAddrs_.count(Str(addr))) return Err(AddrErr("Cannot add ourselves with address " + Str(addr)));
  if (routabilityStrict_ && !addr->Routable()) return Err(AddrErr("Cannot add non-routable address " + Str(addr)));

  KnownAddressPtr ka;
  if (auto it = addrLookup_.find(addr->ID); it != addrLookup_.end()) {
    ka = it->second;
    if (ka->isOld() && ka->Addr->Equals(*addr)) return {};
    if (static_cast<int>(ka->Buckets.size()) == maxNewBucketsPerAddress) return {};
    int factor = static_cast<int>(2 * ka->Buckets.size());
    if (factor > 0 && rand_.Intn(factor) != 0) return {};
  } else {
    ka = std::make_shared<knownAddress>();
    ka->Addr = addr;
    ka->Src = src;
    ka->LastAttempt = now_();
    ka->BucketType = bucketTypeNew;
  }
  addToNewBucket(ka, calcNewBucket(*addr, *src));
  return {};
}

void addrBook::addToNewBucket(const KnownAddressPtr& ka, int idx) {
  if (ka->isOld()) {
    Logger()->Error("Failed Sanity Check! Cant add old address to new bucket", {"ka", Str(ka->Addr), "bucket", idx});
    return;
  }
  auto& b = bucket(bucketTypeNew, idx);
  const auto& text = Str(ka->Addr);
  if (b.count(text)) return;
  if (static_cast<int>(b.size()) > newBucketSize) {
    Logger()->Info("new bucket is full, expiring new");
    expireNew(idx);
  }
  b[text] = ka;
  if (ka->addBucketRef(idx) == 1) nNew_++;
  addrLookup_[ka->GetID()] = ka;
}

bool addrBook::addToOldBucket(const KnownAddressPtr& ka, int idx) {
  if (ka->isNew()) {
    Logger()->Error("Cannot add new address to old bucket: " + Str(ka->Addr));
    return false;
  }
  if (!ka->Buckets.empty()) {
    Logger()->Error("Cannot add already old address to another old bucket: " + Str(ka->Addr));
    return false;
  }
  auto& b = bucket(bucketTypeOld, idx);
  const auto& text = Str(ka->Addr);
  if (b.count(text)) return true;
  if (static_cast<int>(b.size()) > oldBucketSize) return false;
  b[text] = ka;
  if (ka->addBucketRef(idx) == 1) nOld_++;
  addrLookup_[ka->GetID()] = ka;
  return true;
}

void addrBook::removeFromBucket(const KnownAddressPtr& ka, uint8_t type, int idx) {
  if (ka->BucketType != type) {
    Logger()->Error("Bucket type mismatch: " + Str(ka->Addr));
    return;
  }
  bucket(type, idx).erase(Str(ka->Addr));
  if (ka->removeBucketRef(idx) == 0) {
    if (type == bucketTypeNew) {
      nNew_--;
    } else {
      nOld_--;
    }
    addrLookup_.erase(ka->GetID());
  }
}

void addrBook::removeFromAllBuckets(const KnownAddressPtr& ka) {
  for (int idx : ka->Buckets) bucket(ka->BucketType, idx).erase(Str(ka->Addr));
  ka->Buckets.clear();
  if (ka->BucketType == bucketTypeNew) {
    nNew_--;
  } else {
    nOld_--;
  }
  addrLookup_.erase(ka->GetID());
}

void addrBook::expireNew(int idx) {
  auto now = now_();
  for (const auto& [text, ka] : bucket(bucketTypeNew, idx)) {
    if (ka->isBad(now)) {
      Logger()->Info("expiring bad address " + text);
      auto victim = ka;
      removeFromBucket(victim, bucketTypeNew, idx);
      return;
    }
  }
  if (auto oldest = pickOldest(bucketTypeNew, idx)) removeFromBucket(oldest, bucketTypeNew, idx);
}

KnownAddressPtr addrBook::pickOldest(uint8_t type, int idx) {
  KnownAddressPtr oldest;
  for (const auto& [text, ka] : bucket(type, idx)) {
    if (!oldest || ka->LastAttempt < oldest->LastAttempt) oldest = ka;
  }
  return oldest;
}

void addrBook::moveToOld(const KnownAddressPtr& ka) {
  if (ka->isOld()) {
    Logger()->Error("Cannot promote address that is already old " + Str(ka->Addr));
    return;
  }
  if (ka->Buckets.empty()) {
    Logger()->Error("Cannot promote address that isn't in any new buckets " + Str(ka->Addr));
    return;
  }
  removeFromAllBuckets(ka);
  ka->BucketType = bucketTypeOld;
  int idx = calcOldBucket(*ka->Addr);
  if (addToOldBucket(ka, idx)) return;
  // The old bucket is full: its oldest entry goes back to the new table.
  auto oldest = pickOldest(bucketTypeOld, idx);
  removeFromBucket(oldest, bucketTypeOld, idx);
  oldest->BucketType = bucketTypeNew;
  addToNewBucket(oldest, calcNewBucket(*oldest->Addr, *oldest->Src));
  if (!addToOldBucket(ka, idx)) {
    Logger()->Error("Could not re-add ka " + Str(ka->Addr) + " to oldBucketIdx " + std::to_string(idx));
  }
}

int addrBook::calcNewBucket(const NetAddress& addr, const NetAddress& src) const {
  Bytes d1(key_.begin(), key_.end());
  auto ga = groupKey(addr), gs = groupKey(src);
  d1.insert(d1.end(), ga.begin(), ga.end());
  d1.insert(d1.end(), gs.begin(), gs.end());
  uint64_t v = BE64(DoubleSha256(d1)) % newBucketsPerGroup;
  Bytes d2(key_.begin(), key_.end());
  d2.insert(d2.end(), gs.begin(), gs.end());
  PutBE64(d2, v);
  return static_cast<int>(BE64(DoubleSha256(d2)) % newBucketCount);
}

int addrBook::calcOldBucket(const NetAddress& addr) const {
  Bytes d1(key_.begin(), key_.end());
  const auto& text = addr.String();
  d1.insert(d1.end(), text.begin(), text.end());
  uint64_t v = BE64(DoubleSha256(d1)) % oldBucketsPerGroup;
  Bytes d2(key_.begin(), key_.end());
  auto g = groupKey(addr);
  d2.insert(d2.end(), g.begin(), g.end());
  PutBE64(d2, v);
  return static_cast<int>(BE64(DoubleSha256(d2)) % oldBucketCount);
}

std::string addrBook::groupKey(const NetAddress& na) const {
  if (routabilityStrict_ && na.Local()) return "local";
  if (routabilityStrict_ && !na.Routable()) return "unroutable";
  if (auto v4 = na.IP.To4()) return Network(*v4, 16);
  const Bytes b = na.IP.To16();
  if (b.size() != 16) return "unroutable";
  if (na.RFC6145() || na.RFC6052()) return Network(Bytes(b.begin() + 12, b.end()), 16);
  if (na.RFC3964()) return Network(Bytes(b.begin() + 2, b.begin() + 6), 16);
  if (na.RFC4380()) {
    Bytes v(b.begin() + 12, b.end());
    for (auto& x : v) x ^= 0xff;
    return Network(v, 16);
  }
  // He.net tunnels get a smaller group.
  static const auto* heNet = new IPNet{*IP::Parse("2001:470::"), 32};
  return Network(b, heNet->Contains(na.IP) ? 36 : 32);
}

std::optional<knownAddress> addrBook::EntryForTest(const ID& id) {
  ScopedLock l(mtx_);
  auto it = addrLookup_.find(id);
  if (it == addrLookup_.end()) return std::nullopt;
  return *it->second;
}

size_t addrBook::BucketSizeForTest(uint8_t type, int idx) {
  ScopedLock l(mtx_);
  return bucket(type, idx).size();
}

void addrBook::saveToFile() {
  Logger()->Info("Saving AddrBook to file", {"size", size()});
  Json addrs = Json::array();
  for (const auto& [id, ka] : addrLookup_) {
    addrs.push_back(Json{{"addr", AddrJson(ka->Addr)},
                         {"src", AddrJson(ka->Src)},
                         {"buckets", ka->Buckets},
                         {"attempts", ka->Attempts},
                         {"bucket_type", ka->BucketType},
                         {"last_attempt", ka->LastAttempt.Format(platform::gotext::kRFC3339Nano)},
                         {"last_success", ka->LastSuccess.Format(platform::gotext::kRFC3339Nano)}});
  }
  Json doc{{"key", key_}, {"addrs", std::move(addrs)}};
  std::string text;
  try {
    text = doc.dump(1, '\t');
  } catch (const std::exception& e) {
    Logger()->Error("Failed to save AddrBook to file", {"err", std::string(e.what())});
    return;
  }
  if (auto w = privval::WriteFileAtomic(filePath_, platform::AsBytes(text), 0644); !w) {
    Logger()->Error("Failed to save AddrBook to file", {"file", filePath_, "err", w.error()});
  }
}

Result<void> addrBook::loadFromFile() {
  std::ifstream in(filePath_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    return Err("Error opening file " + filePath_ + ": " + std::strerror(errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Err("Error opening file " + filePath_ + ": " + std::strerror(errno));
  Json doc;
  try {
    doc = Json::parse(ss.str());
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    return Err("Error reading file " + filePath_ + ": " + e.what());
  }
  ScopedLock l(mtx_);
  try {
    if (doc.contains("key")) key_ = doc.at("key").get<std::string>();
    if (!doc.contains("addrs") || doc.at("addrs").is_null()) return {};
    for (const auto& j : doc.at("addrs")) {
      auto ka = std::make_shared<knownAddress>();
      auto a = AddrFromJson(j.value("addr", Json()));
      auto s = AddrFromJson(j.value("src", Json()));
      if (!a) return Err("Error reading file " + filePath_ + ": " + a.error().Text());
      if (!s) return Err("Error reading file " + filePath_ + ": " + s.error().Text());
      ka->Addr = *a;
      ka->Src = *s ? *s : *a;
      auto fail = [&](const Error& e) { return Err("Error reading file " + filePath_ + ": " + e.Text()); };
      if (j.contains("buckets") && !j.at("buckets").is_null()) {
        if (!j.at("buckets").is_array()) return fail(Error("buckets: expected a list"));
        for (const auto& b : j.at("buckets")) {
          auto idx = IntIn(b, "buckets", INT32_MIN, INT32_MAX);
          if (!idx) return fail(idx.error());
          ka->Buckets.push_back(static_cast<int>(*idx));
        }
      }
      if (j.contains("attempts")) {
        auto n = IntIn(j.at("attempts"), "attempts", INT32_MIN, INT32_MAX);
        if (!n) return fail(n.error());
        ka->Attempts = static_cast<int32_t>(*n);
      }
      if (j.contains("bucket_type")) {
        auto t = IntIn(j.at("bucket_type"), "bucket_type", 0, 255);
        if (!t) return fail(t.error());
        ka->BucketType = static_cast<uint8_t>(*t);
      } else {
        ka->BucketType = 0;
      }
      for (const char* k : {"last_attempt", "last_success"}) {
        auto t = platform::gotext::Time::Parse(platform::gotext::kRFC3339Nano, j.value(k, std::string("0001-01-01T00:00:00Z")));
        if (!t) return Err("Error reading file " + filePath_ + ": " + t.error().Text());
        (std::string(k) == "last_attempt" ? ka->LastAttempt : ka->LastSuccess) = *t;
      }
      if (!ka->Buckets.empty() && ka->BucketType != bucketTypeNew && ka->BucketType != bucketTypeOld) {
        return Err("Invalid bucket type");
      }
      // Entries the book never writes (no address, no bucket, an index out of range, an ID
      // seen before, an old entry in more than one bucket, a new one in more than its share, one
      // more in a bucket already one past its size) are skipped rather than trusted: the moves
      // between the tables count on those limits, and past them an entry promoted into a full
      // bucket was lost, or the counts drifted until picking an address never ended.
      std::sort(ka->Buckets.begin(), ka->Buckets.end());
      ka->Buckets.erase(std::unique(ka->Buckets.begin(), ka->Buckets.end()), ka->Buckets.end());
      const bool isNew = ka->BucketType == bucketTypeNew;
      const int limit = isNew ? newBucketCount : oldBucketCount;
      const size_t most = isNew ? maxNewBucketsPerAddress : 1;
      const size_t full = static_cast<size_t>(isNew ? newBucketSize : oldBucketSize) + 1;
      bool ok = ka->Addr && !ka->Buckets.empty() && ka->Buckets.size() <= most && !addrLookup_.count(ka->GetID());
      for (int idx : ka->Buckets) ok = ok && idx >= 0 && idx < limit && bucket(ka->BucketType, idx).size() < full;
      if (!ok) {
        Logger()->Error("Skipping malformed address book entry", {"addr", Str(ka->Addr)});
        continue;
      }
      for (int idx : ka->Buckets) bucket(ka->BucketType, idx)[Str(ka->Addr)] = ka;
      addrLookup_[ka->GetID()] = ka;
      if (ka->BucketType == bucketTypeNew) {
        nNew_++;
      } else {
        nOld_++;
      }
    }
  } catch (const std::exception& e) {
    return Err("Error reading file " + filePath_ + ": " + e.what());
  }
  return {};
}

}  // namespace engine::p2p::pex
