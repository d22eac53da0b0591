#include "chain/db/dht/containers.h"

namespace chain::db::dht {

periodicTask::periodicTask(std::string name, Clock::duration period, std::function<void()> fn)
    : thread_(std::move(name), [this, period, fn = std::move(fn)] {
        std::unique_lock l(mu_);
        while (!cv_.wait_for(l, period, [this] { return stop_; })) {
          l.unlock();
          fn();
          l.lock();
        }
      }) {}

periodicTask::~periodicTask() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.Join();
}

blackList::blackList(size_t maxSize, Clock::duration expiredAfter)
    : maxSize_(maxSize), expiredAfter_(expiredAfter) {}

std::string blackList::genKey(const std::string& ip, int port) {
  return port < 0 ? ip : ip + ":" + std::to_string(port);
}

void blackList::insert(const std::string& ip, int port) {
  // A full list takes nothing new and refreshes nothing: the size check and the store are one
  // step, so concurrent inserts cannot pass the cap together.
  list_.SetIfRoom(genKey(ip, port), blockedItem{ip, port, Clock::now()}, maxSize_);
}

void blackList::delete_(const std::string& ip, int port) { list_.Delete(genKey(ip, port)); }

bool blackList::in(const std::string& ip, int port) {
  if (list_.Has(ip)) return true;
  std::string key = genKey(ip, port);
  auto item = list_.Get(key);
  if (!item) return false;
  if (Clock::now() - item->createTime < expiredAfter_) return true;
  list_.Delete(key);
  return false;
}

void blackList::sweep() {
  std::vector<std::string> expired;
  auto now = Clock::now();
  list_.Iter([&](const mapItem<std::string, blockedItem>& it) {
    if (now - it.val.createTime >= expiredAfter_) expired.push_back(it.key);
  });
  list_.DeleteMulti(expired);
}

void blackList::StartSweeper(Clock::duration period) {
  sweeper_ = std::make_unique<periodicTask>("dht-blacklist", period, [this] { sweep(); });
}

void blackList::StopSweeper() { sweeper_.reset(); }

}  // namespace chain::db::dht
