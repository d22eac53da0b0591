#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "engine/libs/autofile/autofile.h"
#include "engine/libs/autofile/group.h"
#include "engine/libs/log/testing.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/libs/rand/rand.h"
#include "platform/testing/temp_dir.h"

namespace engine::libs::autofile {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using platform::testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Reads the whole group from `index` to the end of the head.
std::string ReadGroup(Group& g, int index = 0) {
  auto r = g.NewReader(index);
  EXPECT_TRUE(r.has_value());
  std::string out;
  char buf[1000];
  while (true) {
    auto res = (*r)->Read(buf);
    out.append(buf, res.n);
    if (res.err) {
      EXPECT_TRUE(res.err->Is(ErrEOF())) << res.err->Text();
      return out;
    }
  }
}

TEST(AutoFile, ReopensAtThePathAfterACloseAndAppends) {
  TempDir t;
  auto path = t.File("wal");
  auto af = AutoFile::Open(path);
  ASSERT_TRUE(af.has_value());
  EXPECT_EQ((*af)->ID.size(), 12 + 1 + path.size());
  ASSERT_TRUE((*af)->Write("one\n").has_value());
  EXPECT_EQ(*(*af)->Size(), 4);
  // Another writer appends while the file is closed; our next write lands after it.
  ASSERT_TRUE((*af)->closeFile().has_value());
  std::ofstream(path, std::ios::app) << "other\n";
  ASSERT_TRUE((*af)->Write("two\n").has_value());
  EXPECT_EQ(ReadAll(path), "one\nother\ntwo\n");
  // A file moved away is created anew by the next write after a close.
  fs::rename(path, t.File("moved"));
  ASSERT_TRUE((*af)->closeFile().has_value());
  ASSERT_TRUE((*af)->Write("three\n").has_value());
  ASSERT_TRUE((*af)->Sync().has_value());
  EXPECT_EQ(ReadAll(path), "three\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE((*af)->Close().has_value());
  EXPECT_FALSE(AutoFile::Open(t.File("no/such/dir/wal")).has_value());
}

TEST(AutoFile, HangUpSignalClosesTheFile) {
  TempDir t;
  auto path = t.File("mempool.wal");
  auto af = AutoFile::Open(path);
  ASSERT_TRUE(af.has_value());
  ASSERT_TRUE((*af)->Write("a").has_value());
  fs::rename(path, t.File("rotated"));
  ::kill(::getpid(), SIGHUP);
  // The hang-up (or at the latest the one-second timer) closes the file; a write then recreates it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE((*af)->Write("b").has_value());
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST(Group, ScanFindsIndexesAndRotationAdvances) {
  TempDir t;
  auto head = t.File("wal");
  {
    auto g = Group::Open(head);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->MinIndex(), 0);
    EXPECT_EQ((*g)->MaxIndex(), 0);
    ASSERT_TRUE((*g)->WriteLine("head").has_value());
    EXPECT_EQ((*g)->Buffered(), 5u);
    ASSERT_TRUE((*g)->FlushAndSync().has_value());
    EXPECT_EQ((*g)->Buffered(), 0u);
    EXPECT_EQ(ReadGroup(**g), "head\n");
    (*g)->Close();
  }
  fs::remove(head);
  for (const char* n : {"wal.001", "wal.002"}) Put(t.File(n), std::string(n) + "\n");
  Put(t.File("walnut.005"), "x");
  Put(t.File("wal.bak"), "yy");
  Put(t.File("wal.1000"), "");
  Put(t.File("other.007"), "zzz");
  auto g = Group::Open(head);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->MinIndex(), 1);
  EXPECT_EQ((*g)->MaxIndex(), 1001);
  GroupInfo info = (*g)->ReadGroupInfo();
  EXPECT_EQ(info.TotalSize, 8 + 8 + 1 + 2);
  EXPECT_EQ(info.HeadSize, 0);
  ASSERT_TRUE((*g)->Write("rotated").has_value());
  (*g)->RotateFile();
  EXPECT_EQ((*g)->MaxIndex(), 1002);
  EXPECT_EQ(ReadAll(t.File("wal.1001")), "rotated");
  EXPECT_FALSE(fs::exists(head));  // created again by the next write
  EXPECT_EQ((*g)->filePathForIndex(7), head + ".007");
  EXPECT_FALSE((*g)->NewReader(1003).has_value());
  EXPECT_TRUE((*g)->NewReader(1003).error().Is(ErrEOF()));
}

TEST(Group, ReadsBackAcrossFilesAndPrunedIndexes) {
  TempDir t;
  auto g = *Group::Open(t.File("wal"));
  std::string want;
  for (int i = 0; i < 5; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i) * 300, 'x');
    ASSERT_TRUE(g->WriteLine(line).has_value());
    want += line + "\n";
    g->RotateFile();
  }
  ASSERT_TRUE(g->WriteLine("tail").has_value());
  ASSERT_TRUE(g->FlushAndSync().has_value());
  want += "tail\n";
  EXPECT_EQ(ReadGroup(*g), want);
  // A reader whose buffer is exactly the group's size gets it all without an error.
  auto r = *g->NewReader(0);
  std::string exact(want.size(), '\0');
  auto res = r->Read(std::span<char>(exact.data(), exact.size()));
  EXPECT_EQ(res.n, want.size());
  EXPECT_FALSE(res.err.has_value());
  EXPECT_EQ(exact, want);
  EXPECT_EQ(r->Read(std::span<char>()).err->Text(), "given empty slice");
  // A pruned index is opened as a new empty file and read past.
  fs::remove(t.File("wal.000"));
  auto from0 = ReadGroup(*g, 0);
  EXPECT_EQ(from0, want.substr(want.find("line 1")));
  EXPECT_TRUE(fs::exists(t.File("wal.000")));
  EXPECT_EQ(fs::file_size(t.File("wal.000")), 0u);
}

TEST(Group, LargeWritesBypassAndFillTheBuffer) {
  TempDir t;
  auto g = *Group::Open(t.File("wal"));
  std::string big(kGroupBufferSize * 2 + 17, 'b');
  ASSERT_TRUE(g->Write("s").has_value());
  ASSERT_TRUE(g->Write(big).has_value());
  EXPECT_LT(g->Buffered(), kGroupBufferSize);
  ASSERT_TRUE(g->FlushAndSync().has_value());
  EXPECT_EQ(ReadAll(t.File("wal")), "s" + big);
}

// A flush that fails part way (here: the file-size limit of the process, as a full disk would)
// keeps only the bytes that did not land, so the retry writes each byte once.
TEST(Group, FailedFlushRetriesOnlyWhatDidNotLand) {
  TempDir t;
  auto g = *Group::Open(t.File("wal"));
  std::string line(150, 'x');
  ASSERT_TRUE(g->WriteLine(line).has_value());

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = g->FlushAndSync();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(g->Buffered(), line.size() + 1 - 100);
  ASSERT_TRUE(g->FlushAndSync().has_value());
  EXPECT_EQ(ReadAll(t.File("wal")), line + "\n");
}

TEST(Group, SizeChecksRotateAndPrune) {
  TempDir t;
  auto head = t.File("wal");
  auto g = *Group::Open(head, {GroupHeadSizeLimit(0), GroupTotalSizeLimit(0)});
  ASSERT_TRUE(g->Write(std::string(100, 'a')).has_value());
  ASSERT_TRUE(g->FlushAndSync().has_value());
  g->checkHeadSizeLimit();  // limit 0: never rotates
  g->checkTotalSizeLimit();
  EXPECT_EQ(g->MaxIndex(), 0);

  auto limited = *Group::Open(t.File("log"), {GroupHeadSizeLimit(100), GroupTotalSizeLimit(450)});
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(limited->Write(std::string(100, static_cast<char>('a' + i))).has_value());
    ASSERT_TRUE(limited->FlushAndSync().has_value());
    limited->checkHeadSizeLimit();
  }
  EXPECT_EQ(limited->MaxIndex(), 7);  // log.000 .. log.006, head empty
  ASSERT_TRUE(limited->Write(std::string(50, 'h')).has_value());
  ASSERT_TRUE(limited->FlushAndSync().has_value());
  // Total 750: one check removes the oldest files until below 450.
  limited->checkTotalSizeLimit();
  EXPECT_FALSE(fs::exists(t.File("log.000")));
  EXPECT_FALSE(fs::exists(t.File("log.001")));
  EXPECT_FALSE(fs::exists(t.File("log.002")));
  EXPECT_FALSE(fs::exists(t.File("log.003")));
  EXPECT_TRUE(fs::exists(t.File("log.004")));
  EXPECT_EQ(limited->MinIndex(), 0);  // kept from the open

  // Only the head is left above the limit: it is never removed.
  auto lone = *Group::Open(t.File("one"), {GroupTotalSizeLimit(10)});
  ASSERT_TRUE(lone->Write(std::string(50, 'h')).has_value());
  ASSERT_TRUE(lone->FlushAndSync().has_value());
  lone->checkTotalSizeLimit();
  EXPECT_TRUE(fs::exists(t.File("one")));
}

TEST(Group, StartedGroupRotatesOnItsOwnAndStopsCleanly) {
  TempDir t;
  auto g = *Group::Open(t.File("wal"), {GroupCheckDuration(10ms), GroupHeadSizeLimit(64)});
  ASSERT_TRUE(g->Start().has_value());
  ASSERT_TRUE(g->Write(std::string(100, 'x')).has_value());
  ASSERT_TRUE(g->FlushAndSync().has_value());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (g->MaxIndex() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g->MaxIndex(), 1);
  ASSERT_TRUE(g->Write("after").has_value());
  ASSERT_TRUE(g->Stop().has_value());  // flushes
  g->Wait();
  g->Close();
  EXPECT_EQ(ReadAll(t.File("wal")), "after");
}

TEST(Group, NoLineLostWhenRotatingDuringWrites) {
  TempDir t;
  auto g = *Group::Open(t.File("wal"));
  constexpr int kWriters = 4, kLines = 2000;
  std::atomic<int> rotations{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(g->WriteLine("w" + std::to_string(w) + "-" + std::to_string(i)).has_value());
        if (i % 500 == 499) {
          // Let at least one more rotation happen among the writes.
          int seen = rotations.load();
          while (rotations.load() == seen) std::this_thread::yield();
        }
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread rotator([&] {
    while (!stop) {
      g->RotateFile();
      rotations++;
      std::this_thread::sleep_for(100us);
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  rotator.join();
  ASSERT_TRUE(g->FlushAndSync().has_value());
  EXPECT_GE(g->MaxIndex(), 4);
  std::string all = ReadGroup(*g);
  std::set<std::string> seen;
  std::vector<int> next(kWriters, 0);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(start, end - start);
    int w = line[1] - '0';
    EXPECT_EQ(line, "w" + std::to_string(w) + "-" + std::to_string(next[static_cast<size_t>(w)]));
    next[static_cast<size_t>(w)]++;
    start = end + 1;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[static_cast<size_t>(w)], kLines);
}

// Every file of the group at `head`, oldest first, and its bytes.
std::vector<std::pair<std::string, std::string>> GroupFiles(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0;; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", i);
    if (!fs::exists(head + suffix)) break;
    out.emplace_back(head + suffix, ReadAll(head + suffix));
  }
  out.emplace_back(head, ReadAll(head));
  return out;
}

// Lines appended by several writers turn the head as soon as it reaches the limit: no file
// passes it by more than one line, however fast lines come, and no line is lost or split.
TEST(Group, AppendedLinesTurnTheHeadAtTheLimit) {
  TempDir t;
  constexpr int64_t kLimit = 1000;
  auto g = *Group::Open(t.File("log"), {GroupHeadSizeLimit(kLimit)});
  constexpr int kWriters = 4, kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "writer %d line %04d %s\n", w, i, "................");
        ASSERT_TRUE(g->AppendToHead(line).has_value());
      }
    });
  }
  for (auto& th : writers) th.join();
  const size_t line_size = std::string("writer 0 line 0000 ................\n").size();
  auto files = GroupFiles(t.File("log"));
  ASSERT_GT(files.size(), 10u);
  std::multiset<std::string> lines;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes] = files[i];
    EXPECT_LE(bytes.size(), static_cast<size_t>(kLimit) + kWriters * line_size) << path;
    // Every file but the head was turned at the limit or past it.
    if (i + 1 < files.size()) {
      EXPECT_GE(bytes.size(), static_cast<size_t>(kLimit)) << path;
    }
    size_t from = 0;
    for (size_t nl; (nl = bytes.find('\n', from)) != std::string::npos; from = nl + 1) {
      EXPECT_EQ(nl - from + 1, line_size) << path;
      lines.insert(bytes.substr(from, nl - from));
    }
    EXPECT_EQ(from, bytes.size()) << path << ": a split line";
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
}

// Lines of one writer, read back from the group's files in index order: each line whole and
// once, and each writer's lines in the order it wrote them. Lines are "t<writer> n<index> x...".
void ExpectWholeOnceInOrder(const std::vector<std::pair<std::string, std::string>>& files, int writers,
                            int lines, const std::function<std::string(int, int)>& lineOf) {
  std::vector<int> next(static_cast<size_t>(writers), 0);
  for (const auto& [path, bytes] : files) {
    size_t from = 0;
    for (size_t nl; (nl = bytes.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string line = bytes.substr(from, nl - from + 1);
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &w, &i), 2) << path << ": " << line.substr(0, 40);
      ASSERT_TRUE(w >= 0 && w < writers) << line.substr(0, 40);
      ASSERT_EQ(i, next[static_cast<size_t>(w)]) << path << ": writer " << w << " out of order or repeated";
      ASSERT_EQ(line, lineOf(w, i)) << path << ": a split or mixed line";
      ++next[static_cast<size_t>(w)];
    }
    EXPECT_EQ(from, bytes.size()) << path << ": a split line";
  }
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[static_cast<size_t>(w)], lines) << "writer " << w;
}

// Many threads appending at once, with the head turned by the writers that fill it and (in the
// second case) also by the checking thread and an outside caller at the same time: every line
// arrives whole and once, each thread's in order across the files, and a head turned by the
// writers holds its limit and at most the one line that reached it.
TEST(Group, AppendsOfManyThreadsStayWholeAndInOrderAcrossTurns) {
  struct Case {
    const char* name;
    int writers;
    bool othersTurnToo;
  };
  for (const Case c : {Case{"turned by the writers", 16, false}, Case{"turned from three sides", 12, true}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    constexpr int64_t kLimit = 8192;
    constexpr int kLines = 1500;
    std::vector<GroupOption> opts = {GroupHeadSizeLimit(kLimit)};
    if (c.othersTurnToo) opts.push_back(GroupCheckDuration(2ms));
    auto g = *Group::Open(t.File("log"), opts);
    if (c.othersTurnToo) {
      ASSERT_TRUE(g->Start().has_value());
    }
    auto lineOf = [](int w, int i) {
      return "t" + std::to_string(w) + " n" + std::to_string(i) + " " + std::string(static_cast<size_t>((i * 37) % 300), 'x') + "\n";
    };
    std::atomic<bool> stop{false};
    std::thread outside;
    if (c.othersTurnToo) {
      outside = std::thread([&] {
        while (!stop) {
          g->RotateFile();
          std::this_thread::sleep_for(300us);
        }
      });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(g->AppendToHead(lineOf(w, i)).has_value());
      });
    }
    for (auto& th : writers) th.join();
    stop = true;
    if (outside.joinable()) outside.join();
    if (c.othersTurnToo) {
      ASSERT_TRUE(g->Stop().has_value());
      g->Wait();
    }
    auto files = GroupFiles(t.File("log"));
    ASSERT_GT(files.size(), 20u);
    ExpectWholeOnceInOrder(files, c.writers, kLines, lineOf);
    if (!c.othersTurnToo) {
      size_t longest = 0;
      for (int w = 0; w < c.writers; ++w) {
        for (int i = 0; i < kLines; ++i) longest = std::max(longest, lineOf(w, i).size());
      }
      for (size_t i = 0; i + 1 < files.size(); ++i) {
        EXPECT_GE(files[i].second.size(), static_cast<size_t>(kLimit)) << files[i].first;
        EXPECT_LE(files[i].second.size(), static_cast<size_t>(kLimit) + longest) << files[i].first;
      }
    }
  }
}

// A turn that fails (the next numbered name is taken by a folder, so the head cannot be renamed
// to it) leaves no writer waiting: the lines go on into the head, the writer that filled it
// hears of the failure, and a later head's worth tries again, which succeeds once the name is
// free.
TEST(Group, AFailedTurnKeepsTheLinesComingAndIsTriedAgain) {
  TempDir t;
  constexpr int64_t kLimit = 2000;
  auto g = *Group::Open(t.File("log"), {GroupHeadSizeLimit(kLimit)});
  fs::create_directories(t.File("log.000") + "/held");
  auto lineOf = [](int w, int i) { return "t" + std::to_string(w) + " n" + std::to_string(i) + " " + std::string(60, 'y') + "\n"; };
  constexpr int kWriters = 8, kLines = 200;  // about 8 heads' worth
  std::atomic<int> failures{0};
  auto run = [&](int from) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = from; i < from + kLines; ++i) {
          if (!g->AppendToHead(lineOf(w, i))) failures.fetch_add(1);
        }
      });
    }
    for (auto& th : writers) th.join();
  };
  run(0);
  EXPECT_GE(failures.load(), 2) << "each head's worth tries the turn again";
  EXPECT_TRUE(fs::is_directory(t.File("log.000")));
  EXPECT_GE(fs::file_size(t.File("log")), static_cast<uintmax_t>(kWriters * kLines * 60));
  fs::remove_all(t.File("log.000"));
  const int failed = failures.load();
  run(kLines);
  EXPECT_EQ(failures.load(), failed);
  ASSERT_TRUE(fs::is_regular_file(t.File("log.000")));
  ExpectWholeOnceInOrder(GroupFiles(t.File("log")), kWriters, 2 * kLines, lineOf);
}

// Runs `write` on a thread of its own and waits, generously, for it to end: a writer left waiting
// for a turn that never comes fails the test instead of hanging it.
static bool EndsWithin(std::chrono::seconds limit, Group& g, const std::function<void()>& write) {
  std::atomic<bool> done{false};
  std::thread th([&] {
    write();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool ended = done.load();
  // A turn starts the head's count anew and wakes a writer still waiting, so the thread ends.
  while (!done) {
    try {
      g.RotateFile();
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  th.join();
  return ended;
}

// A write that fails (the disk short for a moment) must not leave its bytes in the head's count:
// the write that reaches the limit turns the head even when it failed, one below the limit gives
// its bytes back, and lines go on as soon as there is room again.
TEST(Group, AFailedAppendLeavesNoWriterWaiting) {
  struct Case {
    const char* name;
    int64_t fsize;  // the file size limit while the failing line is written
    int before;     // 100-byte lines written first (the head limit is 1,000 bytes)
    uintmax_t turned;  // the least the turned file holds
  };
  // Below the limit, the failed line's bytes are given back, so the turned file still holds a
  // full head's worth.
  for (const Case& c : {Case{"failed write reaches the limit", 990, 9, 990},
                        Case{"failed write below the limit", 550, 5, 1000}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string head = t.File("log");
    // The checking thread is slow here, so only the writers' own paths can free the head.
    auto g = *Group::Open(head, {GroupHeadSizeLimit(1000), GroupCheckDuration(1h)});
    ASSERT_TRUE(g->Start().has_value());
    const std::string line = std::string(99, 'x') + "\n";
    for (int i = 0; i < c.before; ++i) ASSERT_TRUE(g->AppendToHead(line).has_value());

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = c.fsize;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = g->AppendToHead(line);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(failed.has_value());

    // With room again, a head's worth of lines goes through and the head turns at its limit.
    bool written = false;
    auto more = [&] {
      written = true;
      for (int i = 0; i < 12; ++i) written &= g->AppendToHead("next " + std::string(94, 'n') + "\n").has_value();
    };
    const bool ended = EndsWithin(30s, *g, more);
    ASSERT_TRUE(g->Stop().has_value());
    g->Wait();
    ASSERT_TRUE(ended) << "a writer waited for a turn that never came";
    EXPECT_TRUE(written);
    ASSERT_TRUE(fs::is_regular_file(t.File("log.000")));
    EXPECT_GE(fs::file_size(t.File("log.000")), c.turned);
    EXPECT_LE(fs::file_size(head), 1000u);
  }
}

// A head left at or past its limit by an earlier run is turned before the first line of this one,
// without waiting for a check.
TEST(Group, AHeadOpenedFullTurnsAtTheFirstAppend) {
  for (const int64_t left : {1000, 1200}) {
    SCOPED_TRACE(left);
    TempDir t;
    const std::string head = t.File("log");
    { std::ofstream(head) << std::string(left, 'o'); }
    auto g = *Group::Open(head, {GroupHeadSizeLimit(1000), GroupCheckDuration(1h)});
    ASSERT_TRUE(g->Start().has_value());
    bool written = false;
    const bool ended = EndsWithin(30s, *g, [&] { written = g->AppendToHead("first line of this run\n").has_value(); });
    ASSERT_TRUE(g->Stop().has_value());
    g->Wait();
    ASSERT_TRUE(ended) << "the first line waited for a check";
    EXPECT_TRUE(written);
    EXPECT_EQ(ReadAll(t.File("log.000")), std::string(left, 'o'));
    EXPECT_EQ(ReadAll(head), "first line of this run\n");
  }
}

// Many writers turn many heads between two checks; one check then removes as many of the oldest
// files as it takes to bring the group under its total limit, keeping the newest.
TEST(Group, OneCheckPrunesAllTheOldFilesABusyLogTurned) {
  TempDir t;
  constexpr int64_t kHead = 1000, kTotal = 5000;
  auto g = *Group::Open(t.File("log"), {GroupHeadSizeLimit(kHead), GroupTotalSizeLimit(kTotal)});
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) (void)g->AppendToHead("w" + std::to_string(w) + " " + std::string(90, 'z') + "\n");
    });
  }
  for (auto& th : writers) th.join();
  const GroupInfo before = g->ReadGroupInfo();
  ASSERT_GT(before.TotalSize, 10 * kTotal);
  g->checkTotalSizeLimit();
  const GroupInfo after = g->ReadGroupInfo();
  EXPECT_LT(after.TotalSize, kTotal);
  EXPECT_EQ(after.MaxIndex, before.MaxIndex) << "the newest files stay";
  EXPECT_GT(after.MinIndex, before.MinIndex + 4);
  EXPECT_TRUE(fs::is_regular_file(g->filePathForIndex(after.MaxIndex - 1)));
}

// A head that another program moves away (an operator's log rotation) or removes is made anew
// at its path by the next check, or within a second when checks are rarer; later lines go there.
TEST(Group, AnAppendedHeadMovedAwayIsMadeAnewAtTheNextCheck) {
  enum class By { Check, Second };
  struct Case {
    const char* name;
    bool removed;
    By by;
  };
  for (const Case& c : {Case{"moved, frequent checks", false, By::Check}, Case{"removed, frequent checks", true, By::Check},
                        Case{"moved, hourly checks", false, By::Second}, Case{"removed, hourly checks", true, By::Second}}) {
    SCOPED_TRACE(c.name);
    const bool removed = c.removed;
    TempDir t;
    auto g = *Group::Open(t.File("log"), {GroupCheckDuration(c.by == By::Check ? 5ms : 1h)});
    ASSERT_TRUE(g->Start().has_value());
    ASSERT_TRUE(g->AppendToHead("before\n").has_value());
    if (removed) {
      fs::remove(t.File("log"));
    } else {
      fs::rename(t.File("log"), t.File("log.moved"));
    }
    // Lines written until one shows at the path: they land in the old file until the check.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int n = 0;
    while (ReadAll(t.File("log")).empty() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(g->AppendToHead("after " + std::to_string(n++) + "\n").has_value());
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(g->Stop().has_value());
    g->Wait();
    // Every line once, in order: the early ones in the file moved away, the rest at the path.
    std::string all = removed ? "before\n" : ReadAll(t.File("log.moved"));
    const std::string head = ReadAll(t.File("log"));
    ASSERT_FALSE(head.empty()) << "no line reached the path again";
    EXPECT_EQ(head, "after " + std::to_string(n - 1) + "\n");
    all += head;
    std::string want = "before\n";
    for (int i = 0; i < n; ++i) want += "after " + std::to_string(i) + "\n";
    if (!removed) {
      EXPECT_EQ(all, want);
    }
  }
}

// Turns that fail for a while (the next numbered name is taken by a folder) let the head grow
// past its limit. A hang-up signal then reopens that same file, which no timer reopens (it was
// not moved) and no size check looks at for an hour: the reopened head is turned at once instead
// of leaving every writer waiting for the next check.
TEST(Group, AHangUpTurnsAHeadThatFailedTurnsLeftPastItsLimit) {
  TempDir t;
  const std::string head = t.File("log");
  auto g = *Group::Open(head, {GroupHeadSizeLimit(1000), GroupCheckDuration(1h)});
  ASSERT_TRUE(g->Start().has_value());
  fs::create_directories(t.File("log.000") + "/held");
  const std::string line = std::string(99, 'x') + "\n";
  int failed = 0;
  for (int i = 0; i < 25; ++i) failed += g->AppendToHead(line).has_value() ? 0 : 1;
  EXPECT_EQ(failed, 2) << "the turns at 1,000 and 2,000 bytes fail";
  ASSERT_EQ(fs::file_size(head), 2500u);
  fs::remove_all(t.File("log.000"));

  ::kill(::getpid(), SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::is_regular_file(t.File("log.000")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const bool turned = fs::is_regular_file(t.File("log.000"));
  bool written = false;
  const bool ended = EndsWithin(30s, *g, [&] { written = g->AppendToHead("after the hang-up\n").has_value(); });
  ASSERT_TRUE(g->Stop().has_value());
  g->Wait();
  ASSERT_TRUE(turned) << "the hang-up left a full head in place";
  ASSERT_TRUE(ended) << "a writer waited for the next check";
  EXPECT_TRUE(written);
  std::string want;
  for (int i = 0; i < 25; ++i) want += line;
  EXPECT_EQ(ReadAll(t.File("log.000")), want);
  EXPECT_EQ(ReadAll(head), "after the hang-up\n");
}

// Pruning removes the oldest of the files the folder holds, and looks for no other: a stray file
// numbered far past the group's own (an operator's "log.5000", a date) and a gap the operator made
// cost nothing, and the stray file is pruned in its turn. A file of another name that the scan
// counts ("logs.007") is never removed.
TEST(Group, PruningLooksOnlyAtTheFilesTheFolderHolds) {
  TempDir t;
  const std::string head = t.File("log");
  auto g = *Group::Open(head, {GroupHeadSizeLimit(1000), GroupTotalSizeLimit(500)});
  auto capture = std::make_shared<log::testing::CaptureWriter>();
  g->SetLogger(log::NewTMLogger(capture));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(g->AppendToHead(std::string(99, 'l') + "\n").has_value());
  for (int i = 0; i < 6; ++i) ASSERT_EQ(fs::file_size(g->filePathForIndex(i)), 1000u) << i;
  fs::remove(g->filePathForIndex(2));
  Put(t.File("log.5000"), std::string(300, 's'));
  Put(t.File("logs.007"), std::string(200, 'o'));
  ASSERT_EQ(g->ReadGroupInfo().TotalSize, 5 * 1000 + 300 + 200);

  g->checkTotalSizeLimit();
  for (int i : {0, 1, 3, 4, 5}) EXPECT_FALSE(fs::exists(g->filePathForIndex(i))) << i;
  EXPECT_FALSE(fs::exists(t.File("log.5000")));
  EXPECT_TRUE(fs::exists(t.File("logs.007")));
  EXPECT_TRUE(fs::exists(head));
  EXPECT_EQ(g->ReadGroupInfo().TotalSize, 200);
  // The files under the limit leave nothing to say.
  EXPECT_TRUE(capture->lines.empty()) << capture->lines.size() << " lines, the first: " << capture->lines.front();
}

// Runs `write` under a file size limit of `bytes` for the process, as a disk that fills would.
static void UnderFileSizeLimit(int64_t bytes, const std::function<void()>& write) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  write();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);
}

// A write cut short (the disk full part way through a line) leaves the bytes that landed. They
// stay in the head's count, so the head still turns where the file reaches its limit, and the
// next line starts on a line of its own instead of being glued to the fragment. A cut that falls
// just after a newline leaves nothing to end.
TEST(Group, AWriteCutShortIsCountedAndEndedBeforeTheNextLine) {
  struct Case {
    const char* name;
    int64_t limit;   // the head's size limit (0: none)
    int64_t fsize;   // the file size limit while the cut write is made (5 lines of 100 before it)
    std::string cut;  // what the cut write leaves in the file, ended
  };
  const std::string two = std::string(99, 'c') + "\n" + std::string(99, 'd') + "\n";
  const std::string cut = std::string(99, 'c') + "\n" + std::string(50, 'd') + "\n";
  for (const Case& c : {Case{"within a line", 1000, 650, cut}, Case{"within a line, no head limit", 0, 650, cut},
                        Case{"just after a newline", 1000, 600, std::string(99, 'c') + "\n"}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string head = t.File("log");
    auto g = *Group::Open(head, {GroupHeadSizeLimit(c.limit)});
    std::string want;
    for (int i = 0; i < 5; ++i) {
      const std::string line = "before " + std::to_string(i) + " " + std::string(90, 'b') + "\n";
      ASSERT_TRUE(g->AppendToHead(line).has_value());
      want += line;
    }
    UnderFileSizeLimit(c.fsize, [&] { EXPECT_FALSE(g->AppendToHead(two).has_value()); });
    want += c.cut;
    // The head holds 651 or 600 bytes: four more lines take it to the limit and turn it.
    for (int i = 0; i < 4; ++i) {
      const std::string line = "after " + std::to_string(i) + " " + std::string(91, 'a') + "\n";
      ASSERT_TRUE(g->AppendToHead(line).has_value());
      want += line;
    }
    ASSERT_TRUE(g->AppendToHead("last\n").has_value());
    if (c.limit > 0) {
      EXPECT_EQ(ReadAll(t.File("log.000")), want);
      EXPECT_EQ(ReadAll(head), "last\n");
    } else {
      EXPECT_FALSE(fs::exists(t.File("log.000")));
      EXPECT_EQ(ReadAll(head), want + "last\n");
    }
  }
}

// Whether thread `tid` of this process is inside system call `nr`, waiting for up to 20 s.
static bool CameToSyscall(pid_t tid, long nr) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long now = -1;
    if (in >> now && now == nr) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A writer below the limit whose write fails gives its bytes back after another writer crossed
// the limit; that writer's turn then finds the head no longer full and turns nothing. A writer
// that found the head full meanwhile must not be left waiting for the next line to cross it.
// The steps are laid out one by one: the head is a named pipe, so that the writes stay in flight
// until the test ends them (closing the reading end fails them), and a reader of the group
// opening another named pipe holds the group's lock until the test lets it go.
TEST(Group, ATurnThatFindsTheHeadNoLongerFullWakesTheWaitingWriters) {
  TempDir t;
  const std::string head = t.File("log");
  ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(t.File("log.000").c_str(), 0600), 0);
  const int reading = ::open(head.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  auto g = *Group::Open(head, {GroupHeadSizeLimit(1000)});
  ASSERT_EQ(g->MaxIndex(), 1);
  (void)g->Head().Close();  // only the test reads the pipe
  auto old_handler = signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(g->AppendToHead("0\n").has_value());  // 2 bytes counted
  char sink[4096];
  while (::read(reading, sink, sizeof sink) > 0) {
  }
  {
    const int filling = ::open(head.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filling, 0);
    const std::string chunk(4096, 'f');
    for (size_t size : {size_t{4096}, size_t{1}}) {
      while (::write(filling, chunk.data(), size) > 0) {
      }
    }
    ::close(filling);
  }

  struct Writer {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread th;
  };
  auto start = [&](Writer& w, std::function<bool()> run) {
    w.th = std::thread([&w, run] {
      w.tid = static_cast<pid_t>(::syscall(SYS_gettid));
      w.ok = run();
      w.done = true;
    });
    while (w.tid == 0) std::this_thread::yield();
  };
  Writer below, crossing, waiting, holder;
  // A step that does not come about is reported, and the steps after it still free every thread.
  // Placed at 2..502, below the limit: in flight in the full pipe.
  start(below, [&] { return g->AppendToHead(std::string(499, 'a') + "\n").has_value(); });
  EXPECT_TRUE(CameToSyscall(below.tid, SYS_write));
  start(holder, [&] { return g->NewReader(0).has_value(); });
  EXPECT_TRUE(CameToSyscall(holder.tid, SYS_openat));
  // Placed at 502..1102: reaches the limit, in flight too.
  start(crossing, [&] { return g->AppendToHead(std::string(599, 'b') + "\n").has_value(); });
  EXPECT_TRUE(CameToSyscall(crossing.tid, SYS_write));
  // Finds the head full and waits for the new one.
  start(waiting, [&] { return g->AppendToHead("c\n").has_value(); });
  EXPECT_TRUE(CameToSyscall(waiting.tid, SYS_futex));

  ::close(reading);  // both writes in flight fail
  below.th.join();
  EXPECT_FALSE(below.ok);
  // The crossing writer's turn takes the lock now, with the count back below the limit.
  const int letGo = ::open(t.File("log.000").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(letGo, 0);
  holder.th.join();
  crossing.th.join();
  EXPECT_FALSE(crossing.ok);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!waiting.done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool woken = waiting.done.load();
  // A head's worth turns the head (into a plain file) and frees a writer still waiting.
  if (!woken) (void)g->AppendToHead(std::string(999, 'r') + "\n");
  waiting.th.join();
  if (letGo >= 0) ::close(letGo);
  signal(SIGPIPE, old_handler);
  EXPECT_TRUE(woken) << "a writer waited for a turn that was not coming";
}

// A check that fails (here the folder vanished, so it cannot be listed) is logged and tried
// again at the next tick; the checking thread does not end the process, and rotates again once
// the folder is back. Run in a fresh process of its own (the timers' threads do not survive a
// plain fork), which such a failure would end.
TEST(Group, AFailingCheckIsTriedAgainAndDoesNotEndTheProcess) {
  TempDir t;
  const std::string dir = t.File("logs");
  fs::create_directories(dir);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto g = Group::Open(dir + "/log", {GroupCheckDuration(10ms), GroupHeadSizeLimit(100)});
        if (!g) _exit(2);
        if (!(*g)->Start()) _exit(3);
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::this_thread::sleep_for(200ms);  // twenty failing checks
        fs::create_directories(dir, ec);
        // The head file went with the folder: it is opened again at its path, and past the limit
        // it is the checking thread's to turn.
        (void)(*g)->Head().Close();
        if (!(*g)->Write(std::string(150, 'b') + "\n")) _exit(4);
        if (!(*g)->FlushAndSync()) _exit(5);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(dir + "/log.000") && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        const bool rotated = fs::exists(dir + "/log.000");
        (void)(*g)->Stop();
        (*g)->Wait();
        _exit(rotated ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

// A head whose size cannot be read (closed, and its folder gone, so it cannot be opened again:
// as when the process is out of descriptors) is a failing check: raised to the checking
// thread, which logs it once for the whole spell rather than at every tick.
TEST(Group, AnUnreadableHeadSizeIsLoggedOncePerSpell) {
  TempDir t;
  const std::string dir = t.File("logs");
  fs::create_directories(dir);
  auto g = *Group::Open(dir + "/log", {GroupCheckDuration(5ms), GroupHeadSizeLimit(100)});
  auto capture = std::make_shared<log::testing::CaptureWriter>();
  g->SetLogger(log::NewTMLogger(capture));
  (void)g->Head().Close();
  fs::remove_all(dir);
  EXPECT_THROW(g->checkHeadSizeLimit(), std::exception);

  ASSERT_TRUE(g->Start().has_value());
  std::this_thread::sleep_for(300ms);  // tens of failing checks
  (void)g->Stop();
  g->Wait();
  size_t errors = 0;
  for (const auto& line : capture->lines) errors += line.find("Group's") != std::string::npos ? 1 : 0;
  EXPECT_EQ(errors, 1u) << "one spell of failures logged " << errors << " times";
}

}  // namespace
}  // namespace engine::libs::autofile
