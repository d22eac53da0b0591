// Default libFuzzer flags for the targets that drive whole subsystems (pools of threads, tasks
// that outlive an input): LLVMFuzzerInitialize calls AddLibFuzzerFlags, which appends each flag
// that the command line does not set already. Nothing happens under the seed driver of the
// builds without libFuzzer, which takes its arguments as seed files.
//
// Why this one: background threads add features from run to run, which made the entropic
// scheduler's bookkeeping (-entropic) take two thirds of each run.
//
// Leak checking stays on: libFuzzer checks after every input that allocated more than it freed,
// and with background threads that is most inputs (a scan of the whole heap each), which costs
// speed; a leak found at the end of a ten-minute run names no input, one found after an input
// comes with that input to replay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern "C" __attribute__((weak)) int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                                         int (*cb)(const uint8_t* data, size_t size));

namespace fuzz {

inline void AddLibFuzzerFlags(int* argc, char*** argv, std::initializer_list<const char*> flags) {
  if (LLVMFuzzerRunDriver == nullptr || argc == nullptr || argv == nullptr) return;  // the seed driver
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (const char* f : flags) {
    const std::string name(f, std::strchr(f, '=') - f + 1);  // "-flag="
    bool given = false;
    for (int i = 1; i < *argc; ++i) given = given || std::strncmp((*argv)[i], name.c_str(), name.size()) == 0;
    if (!given) args.push_back(const_cast<char*>(f));
  }
  args.push_back(nullptr);
  *argc = int(args.size() - 1);
  *argv = args.data();
}

// The flag above.
inline void AddSubsystemFlags(int* argc, char*** argv) {
  AddLibFuzzerFlags(argc, argv, {"-entropic=0"});
}

// For a target whose state lives from input to input (an established session, a server with its
// connections), so that nearly every input ends holding more allocations than it freed: there
// libFuzzer's check after each such input (the input run a second time, then a scan of the whole
// heap) took two thirds of the run and more. Such a target turns that check off and scans every
// `every` inputs itself (PeriodicLeakCheck, at the end of each input): a leak is still found
// during the run, with a report naming where it was allocated, and the input that ends the run
// is at most `every` inputs after the one that leaked. Under the seed driver nothing changes.
inline void AddLongLivedStateFlags(int* argc, char*** argv) {
  AddLibFuzzerFlags(argc, argv, {"-entropic=0", "-detect_leaks=0"});
}

}  // namespace fuzz

extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();
extern "C" __attribute__((weak)) void __sanitizer_set_report_path(const char* path);
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void* fd);

namespace fuzz {

inline void PeriodicLeakCheck(unsigned every) {
  if (LLVMFuzzerRunDriver == nullptr || __lsan_do_recoverable_leak_check == nullptr) return;
  static unsigned inputs = 0;
  if (++inputs % every != 0) return;
  // The report is printed by the scan; ending here makes libFuzzer keep this input.
  if (__lsan_do_recoverable_leak_check() != 0) std::abort();
}

// The same for a target whose subsystem starts and ends threads of its own accord (a pool that
// grows and shrinks, and joins a thread that ended only when the next one ends), where a scan
// can report memory that is not lost:
// - the scanner finds a live thread by its kernel ID, and when a thread that ended and is not
//   yet joined had the ID that the kernel has since given to a new thread, the scanner takes
//   the new thread for the ended one and reads neither its stack nor its thread-local storage,
//   so what only they point to (the thread's own objects, its thread-locals) is reported. Where
//   process IDs wrap within minutes (32768 of them on a machine that starts many processes)
//   that happens within a ten-minute run;
// - a thread that has been made but has not started yet holds the argument it was made with
//   where the scanner does not look, so that argument and what it points to are reported;
// - and whatever else the scanner cannot read: memory that the subsystem's end frees was not
//   lost (with gRPC's threads running, a third of the scans report some).
// So a scan that reports is written aside (to a file removed after it, during the scan only),
// `settle` ends the subsystem and joins its threads, and the scan is done again, a few times
// while threads that the subsystem's end set off start and end: a real leak is still
// unreachable after that and is reported, and ends the run; a clean scan means the report was
// one of the above, and the run goes on (`settle` having left what the next input needs to be
// made again).
namespace internal {

// A leak scan; its report, if any, goes to a file that is removed after it when `aside`.
inline int LeakScan(bool aside) {
  aside = aside && __sanitizer_set_report_path != nullptr && __sanitizer_set_report_fd != nullptr;
  if (!aside) return __lsan_do_recoverable_leak_check();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zuln-leak-scan-" + std::to_string(::getpid()))).string();
  __sanitizer_set_report_path(path.c_str());
  const int found = __lsan_do_recoverable_leak_check();
  __sanitizer_set_report_fd(reinterpret_cast<void*>(uintptr_t{2}));
  std::error_code ec;
  std::filesystem::remove(path + "." + std::to_string(::getpid()), ec);  // the scanner adds ".<pid>"
  return found;
}

}  // namespace internal

template <class Settle>
void PeriodicLeakCheck(unsigned every, Settle settle) {
  if (LLVMFuzzerRunDriver == nullptr || __lsan_do_recoverable_leak_check == nullptr) return;
  static unsigned inputs = 0;
  if (++inputs % every != 0) return;
  if (internal::LeakScan(true) == 0) return;
  settle();
  constexpr int kScans = 5;
  for (int i = 1; i <= kScans; ++i) {
    if (internal::LeakScan(i < kScans) == 0) {
      std::fprintf(stderr, "leak scan: a report that the scans after the subsystem's end did not repeat\n");
      return;
    }
    if (i == kScans) std::abort();  // the report is printed by the last scan
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// LLVMFuzzerInitialize of such a target: the flags above, then, with ZULN_WRITE_SEEDS=<folder>,
// its seeds written there and the process ended before any subsystem of it started (nothing is
// left to close); else its set-up.
template <class WriteSeeds, class Setup>
int InitSubsystemTarget(int* argc, char*** argv, WriteSeeds write, Setup setup) {
  AddSubsystemFlags(argc, argv);
  if (const char* dir = std::getenv("ZULN_WRITE_SEEDS")) {
    write(dir);
    std::_Exit(0);
  }
  setup();
  return 0;
}

// Registers `close` to run at exit, once. Called from the first input, so that it runs before
// the destructors of what that input first built: the tasks still running must end before the
// pools and buffers they use go.
inline void CloseAtExit(void (*close)()) {
  static const bool registered = (std::atexit(close), true);
  (void)registered;
}

}  // namespace fuzz
