// A one-line console progress bar (counters, bar, percentage, speed, time left) redrawn in place
// with a carriage return, and the reader wrappers that count bytes into it.
//
// The value, the previous value and the total are atomics, so any thread may advance the bar
// while another draws it. `mu_` serialises drawing and guards the texts, the clock fields and
// the finished flag. A started bar without manual updates owns one refresher thread that redraws
// every RefreshRate until the bar finishes; the destructor stops and joins it (without drawing).
// Setters return the bar so that calls chain. Configure the public fields before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ipfs/cmds/io.h"
#include "platform/concurrency/thread.h"
#include "platform/http/body_reader.h"

namespace ipfs::progressbar {

enum class Units : int { Default = 0, Bytes = 1, BytesDec = 2, Duration = 3 };

// The text of `n` in `unit`, padded to `width` for plain numbers, with "/s" when `perSec`.
std::string FormatUnits(int64_t n, Units unit, int width, bool perSec);
// Days, hours, minutes and seconds of `ns` as "1d2h03m04s" (days and hours only when strictly
// above one day or one hour).
std::string FormatDurationUnits(int64_t ns);
// Terminal columns of `s`: wide characters count two, combining and zero-width ones none, and
// colour escape sequences nothing.
int DisplayWidth(std::string_view s);
// The width of the terminal on standard output minus one, or 0 when it cannot be read.
int TerminalWidth();

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // A bar for `total` (0 or less: unknown) with the default boxes.
  static std::unique_ptr<ProgressBar> New64(int64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  ProgressBar& Start();
  void Update();
  void Finish();
  void FinishPrint(std::string_view text);
  // Five characters, or five texts separated by NUL characters: start, current, head, empty,
  // end. Anything else leaves the pieces unchanged.
  ProgressBar& Format(std::string_view format);

  int64_t Increment() { return Add64(1); }
  int64_t Add(int n) { return Add64(n); }
  int64_t Add64(int64_t n) { return current_.fetch_add(n) + n; }
  int64_t Get() const { return current_.load(); }
  ProgressBar& Set(int v) { return Set64(v); }
  ProgressBar& Set64(int64_t v) {
    current_.store(v);
    return *this;
  }
  ProgressBar& SetTotal(int t) { return SetTotal64(t); }
  ProgressBar& SetTotal64(int64_t t) {
    Total.store(t);
    return *this;
  }
  ProgressBar& Prefix(std::string text);
  ProgressBar& Postfix(std::string text);
  ProgressBar& SetRefreshRate(std::chrono::nanoseconds rate) {
    RefreshRate = rate;
    return *this;
  }
  ProgressBar& SetUnits(Units u) {
    units = u;
    return *this;
  }
  ProgressBar& SetMaxWidth(int w) {
    Width = w;
    ForceWidth = false;
    return *this;
  }
  ProgressBar& SetWidth(int w) {
    Width = w;
    ForceWidth = true;
    return *this;
  }
  bool IsFinished();
  // The last line composed.
  std::string String();
  // Only on a finished bar: a new total and the value back to 0.
  ProgressBar& Reset(int64_t total);
  int GetWidth() const;
  int64_t GetSpeed();
  // The bar as a byte sink: counts the bytes.
  size_t Write(std::string_view data) {
    Add64(static_cast<int64_t>(data.size()));
    return data.size();
  }

  std::atomic<int64_t> Total{0};
  std::chrono::nanoseconds RefreshRate = std::chrono::milliseconds(200);
  bool ShowPercent = true, ShowCounters = true, ShowSpeed = false, ShowTimeLeft = true,
       ShowBar = true, ShowFinalTime = true, ShowElapsedTime = false;
  // Where lines go; without it, Callback, else standard output unless NotPrint.
  cmds::Writer* Output = nullptr;
  std::function<void(const std::string&)> Callback;
  bool NotPrint = false;
  Units units = Units::Default;
  int Width = 0;
  bool ForceWidth = false;
  bool ManualUpdate = false;
  bool AutoStat = false;
  int UnitsWidth = 0;
  int TimeBoxWidth = 0;
  std::string BarStart = "[", BarEnd = "]", Empty = "-", Current = "=", CurrentN = ">";

  // For tests: the clock the bar reads (steady time).
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  // For tests: the terminal width query.
  std::function<int()> TermWidth = [] { return TerminalWidth(); };

 private:
  ProgressBar() = default;
  void draw(int64_t total, int64_t current);
  void writeRaw(std::string_view text);
  bool finished() const { return finishClosed_.load(); }
  void stopRefresher();

  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> previous_{0};
  std::once_flag finishOnce_;
  std::atomic<bool> finishClosed_{false};

  std::mutex mu_;
  bool isFinish_ = false;  // guarded by mu_
  Clock::time_point startTime_{};
  int64_t startValue_ = 0;
  Clock::time_point changeTime_{};  // guarded by mu_
  std::string prefix_, postfix_;    // guarded by mu_
  std::string lastPrint_;           // guarded by mu_
  int64_t speed_ = 0;               // guarded by mu_

  // The refresher's wake-up: finishing or destruction ends its wait early.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;  // guarded by stopMu_
  platform::concurrency::Thread refresher_;
};

// Reads from a source and counts every byte read into a bar.
class Reader final : public platform::http::BodyReader {
 public:
  Reader(std::shared_ptr<platform::http::BodyReader> source, ProgressBar& bar)
      : source_(std::move(source)), bar_(bar) {}
  platform::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::shared_ptr<platform::http::BodyReader> source_;
  ProgressBar& bar_;
};

// Writes the erase-line sequence to `out` when the wrapped reader reaches its end, so the
// console line the bar used is clean for what follows.
class ClearlineReader final : public platform::http::BodyReader {
 public:
  ClearlineReader(std::shared_ptr<platform::http::BodyReader> source, cmds::Writer& out)
      : source_(std::move(source)), out_(out) {}
  platform::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::shared_ptr<platform::http::BodyReader> source_;
  cmds::Writer& out_;
};

// ESC "[2K" and a carriage return.
inline constexpr std::string_view kClearLine = "\033[2K\r";

// A byte-unit bar writing to `out`, not started.
std::unique_ptr<ProgressBar> MakeProgressBar(cmds::Writer& out, int64_t total);

struct BarAndReader {
  std::unique_ptr<ProgressBar> bar;
  std::shared_ptr<platform::http::BodyReader> reader;
};
// A bar from MakeProgressBar and `reader` wrapped to count into it and to clear the line at its
// end; the caller starts the bar. The bar must outlive the reader's use.
BarAndReader ProgressBarForReader(cmds::Writer& out,
                                  std::shared_ptr<platform::http::BodyReader> reader,
                                  int64_t total);

}  // namespace ipfs::progressbar
