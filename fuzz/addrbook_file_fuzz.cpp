// The address book file (`addrbook.json`), which a user may copy in and whose entries came from
// peers: the input is written as the book's file and the book is started on it, as the node
// starts it (strict routability, the default).
//
// What must hold: a file the book cannot read stops the start with an error and is left as it
// was; a book that starts answers the peer exchange's questions (size, selections, picks, marks,
// additions and removals) without failing or hanging, and the file it saves when it stops is
// read back by a new book to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_files.h"
#include "engine/p2p/netaddress.h"
#include "engine/p2p/pex/addrbook.h"

namespace {

namespace pex = engine::p2p::pex;
using engine::p2p::NetAddress;
using engine::p2p::NetAddressPtr;

struct Fixture {
  fuzz::TempFolder dir{"zuln-fuzz-addrbook"};
  std::string path = dir.File("addrbook.json");
};

// A plain static, so that its folder goes when the process ends normally.
Fixture& F() {
  static Fixture f;
  return f;
}

NetAddressPtr Addr(int n, const std::string& ip, uint16_t port = 26656) {
  char id[41];
  std::snprintf(id, sizeof id, "%040x", n);
  return std::make_shared<NetAddress>(id, *engine::p2p::IP::Parse(ip), port);
}

bool SameEntry(const pex::knownAddress& a, const pex::knownAddress& b) {
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  return a.Addr->String() == b.Addr->String() && a.Src->String() == b.Src->String() &&
         sorted(a.Buckets) == sorted(b.Buckets) && a.BucketType == b.BucketType && a.Attempts == b.Attempts &&
         a.LastAttempt.Equal(b.LastAttempt) && a.LastSuccess.Equal(b.LastSuccess);
}

// What the peer exchange and the switch ask of a running book.
void Exercise(pex::addrBook& book) {
  const int size = book.Size();
  auto sel = book.GetSelection();
  if (static_cast<int>(sel.size()) > size) std::abort();
  auto biased = book.GetSelectionWithBias(30);
  if (static_cast<int>(biased.size()) > size) std::abort();
  // A pick may come back empty: the bias chooses a table first, and that table may be empty.
  for (int bias : {0, 30, 100}) {
    auto p = book.PickAddress(bias);
    if (p && !book.HasAddress(p)) std::abort();
  }
  (void)book.NeedMoreAddrs();
  int n = 0;
  for (const auto& a : sel) {
    if (n++ == 6) break;
    book.MarkAttempt(a);
    (void)book.GetAddress(a);
    if (n % 2) {
      book.MarkGood(a->ID);
      if (!book.IsGood(a)) std::abort();
    }
  }
  (void)book.AddAddress(Addr(0xfffff, "203.0.113.9"), Addr(0xffffe, "198.51.100.7"));
  if (!sel.empty()) book.MarkBad(sel.back());
}

// The entries of a saved book, by ID.
std::vector<std::string> SavedIDs(const std::string& text) {
  auto doc = nlohmann::json::parse(text);
  std::vector<std::string> ids;
  for (const auto& e : doc.at("addrs")) ids.push_back(e.at("addr").at("id").get<std::string>());
  return ids;
}

void Run(const std::string& text) {
  auto& f = F();
  fuzz::WriteWhole(f.path, platform::AsBytes(text));
  {
    auto book = pex::NewAddrBook(f.path, true);
    auto started = book->Start();
    if (!started) {
      if (started.error().Text().empty()) std::abort();
      book.reset();
      if (fuzz::ReadWhole(f.path) != text) std::abort();  // never replaced by an empty book
      return;
    }
    Exercise(*book);
    const int size = book->Size();
    if (!book->Stop()) std::abort();
    book->Wait();
    const std::string saved = fuzz::ReadWhole(f.path);
    // What the book wrote must start a book again, holding the same entries.
    auto back = pex::NewAddrBook(f.path, true);
    auto again = back->Start();
    if (!again) {
      std::fprintf(stderr, "the saved book does not load: %s\n", again.error().Text().c_str());
      std::abort();
    }
    if (back->Size() != size || back->Key() != book->Key()) std::abort();
    auto ids = SavedIDs(saved);
    if (static_cast<int>(ids.size()) != size) std::abort();
    for (const auto& id : ids) {
      auto a = book->EntryForTest(id), b = back->EntryForTest(id);
      if (!a || !b || !SameEntry(*a, *b)) std::abort();
    }
  }
}

// Books as the node writes them: empty, and filled through the peer exchange's own calls.
void WriteSeeds(const std::string& out) {
  namespace fs = std::filesystem;
  fuzz::TempFolder d("zuln-addrbook-seeds");
  auto save = [&](const std::string& name, auto fill) {
    auto path = d.File(name + ".json");
    {
      auto book = pex::NewAddrBook(path, true);
      if (!book->Start()) std::abort();
      fill(*book);
      if (!book->Stop()) std::abort();
      book->Wait();
    }
    fs::copy_file(path, fs::path(out) / name, fs::copy_options::overwrite_existing);
  };
  save("empty", [](pex::addrBook&) {});
  save("new_and_old", [](pex::addrBook& b) {
    for (int i = 0; i < 12; ++i) {
      auto a = Addr(i + 1, std::to_string(20 + i) + "." + std::to_string(i * 7) + ".1.1");
      (void)b.AddAddress(a, Addr(1000 + i, "198.51.100." + std::to_string(i + 1)));
      if (i % 3 == 0) b.MarkGood(a->ID);
      if (i % 4 == 1) b.MarkAttempt(a);
    }
  });
  // Numbers the book never writes in a book it wrote: they were once converted with undefined
  // behaviour or cut to fit.
  const std::string written = fuzz::ReadWhole((fs::path(out) / "new_and_old").string());
  auto changed = [&](const std::string& name, const std::string& from, const std::string& to) {
    std::string t = written;
    auto at = t.find(from);
    if (at == std::string::npos) std::abort();
    t.replace(at, from.size(), to);
    fuzz::WriteWhole((fs::path(out) / name).string(), platform::AsBytes(t));
  };
  changed("attempts_1e300", "\"attempts\": 0", "\"attempts\": 1e300");
  changed("bucket_type_257", "\"bucket_type\": 2", "\"bucket_type\": 257");
  changed("port_1e300", "\"port\": 26656", "\"port\": 1e300");
  save("ipv6_and_tunnels", [](pex::addrBook& b) {
    const char* ips[] = {"2001:db8::1", "2001:470:1::2", "2002:c000:0204::1", "2001:0:4136:e378::1",
                         "64:ff9b::c000:221", "::ffff:0:c000:221", "2600::1"};
    int i = 100;
    for (const char* ip : ips) {
      auto a = Addr(i++, ip, 26656);
      (void)b.AddAddress(a, Addr(i + 500, "2a00::5"));
      if (i % 2) b.MarkGood(a->ID);
    }
  });
  save("many_from_one_source", [](pex::addrBook& b) {
    auto src = Addr(9999, "192.0.2.1");
    for (int i = 0; i < 80; ++i) {
      (void)b.AddAddress(Addr(2000 + i, "45." + std::to_string(i) + ".3.4", static_cast<uint16_t>(1000 + i)), src);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::SeedsOrSetup(WriteSeeds, [] { F(); }); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
