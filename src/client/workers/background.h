// The client's two background threads beside the task engine: the automatic pinning of the
// network's top resources and the IPFS address book.
//
// Each is owned by its object: `Start` starts the thread, `Stop` (and the destructor) ends and
// joins it. A round that fails is logged and the next one runs at its time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace client::chain {
class Bridge;
}
namespace client::ipfs::api {
class ApiClient;
struct SwarmPeer;
}
namespace client::util::plog {
class Logger;
}

namespace client::workers {

// ---- automatic pinning ----
struct PinOptions {
  std::shared_ptr<const ipfs::api::ApiClient> ipfs;
  std::shared_ptr<const chain::Bridge> bridge;
  std::shared_ptr<const util::plog::Logger> logger;
  std::chrono::seconds period{600};
  std::chrono::seconds pin_limit{300};
  // The number of top resources asked for.
  std::string count = "10";
};

// One round: while the mining switch is on and the repository folder was not changed, pins the
// data hashes of the chain's top list in order, each within the pin limit, and stops once the
// repository's size reaches `NowRepoLimit`. Nothing is ever unpinned. Answers the hashes pinned.
std::vector<std::string> PinRound(const PinOptions& o, const platform::concurrency::Context& ctx);

class AutoPinner {
 public:
  explicit AutoPinner(PinOptions o) : o_(std::move(o)) {}
  ~AutoPinner() { Stop(); }
  AutoPinner(const AutoPinner&) = delete;
  AutoPinner& operator=(const AutoPinner&) = delete;
  void Start();
  void Stop();

 private:
  PinOptions o_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::Thread thread_;
};

// ---- address book ----
struct BookEntry {
  std::string peer_id, address, link;
};

// The connected peers first (in the node's order), then the saved entries of other peers in
// their order, at most `max` entries; a peer appears once.
std::vector<BookEntry> MergeBook(const std::vector<ipfs::api::SwarmPeer>& peers, const std::vector<BookEntry>& saved,
                                 size_t max = 100);
// The saved entries of `path`; a missing or unreadable file gives none.
std::vector<BookEntry> ReadBook(const std::string& path);
// Writes the entries as a JSON list to a temporary file beside `path` and renames it into place.
platform::Result<void> WriteBook(const std::string& path, const std::vector<BookEntry>& entries);

struct BookOptions {
  std::shared_ptr<const ipfs::api::ApiClient> ipfs;
  std::shared_ptr<const util::plog::Logger> logger;
  std::string path;  // address.json in the repository
  std::chrono::seconds period{60};
};

// One round: the node's peers merged into the file.
platform::Result<void> BookRound(const BookOptions& o);

class AddressBook {
 public:
  explicit AddressBook(BookOptions o) : o_(std::move(o)) {}
  ~AddressBook() { Stop(); }
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;
  void Start();
  void Stop();

 private:
  BookOptions o_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::Thread thread_;
};

}  // namespace client::workers
