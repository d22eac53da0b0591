#include "ipfs/progressbar/progressbar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "platform/gotext/duration.h"
#include "platform/gotext/utf8.h"

namespace ipfs::progressbar {

namespace gt = platform::gotext;

namespace {

std::string Printf2(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string Repeat(std::string_view s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out.append(s);
  return out;
}

struct Range {
  char32_t lo, hi;
};

// Characters that take two columns on a terminal (East Asian wide and full-width forms, and
// the emoji blocks terminals draw double).
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and zero-width characters, which take no column.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E},
    {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

bool In(const Range* begin, const Range* end, char32_t r) {
  for (const Range* p = begin; p != end; ++p) {
    if (r >= p->lo && r <= p->hi) return true;
  }
  return false;
}

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (In(std::begin(kZero), std::end(kZero), r)) return 0;
  if (In(std::begin(kWide), std::end(kWide), r)) return 2;
  return 1;
}

int PlainWidth(std::string_view s) {
  int w = 0;
  while (!s.empty()) {
    auto d = gt::DecodeRune(s);
    w += RuneWidth(d.rune);
    s.remove_prefix(d.width == 0 ? 1 : d.width);
  }
  return w;
}

std::string DurationText(std::chrono::nanoseconds d) {
  return gt::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d).count() *
                            1000000000LL);
}

}  // namespace

std::string FormatDurationUnits(int64_t ns) {
  constexpr int64_t kSecond = 1000000000LL;
  constexpr int64_t kMinute = 60 * kSecond;
  constexpr int64_t kHour = 60 * kMinute;
  constexpr int64_t kDay = 24 * kHour;
  std::string out;
  char buf[64];
  if (ns > kDay) {
    std::snprintf(buf, sizeof buf, "%lldd", static_cast<long long>(ns / kDay));
    out = buf;
    ns -= (ns / kDay) * kDay;
  }
  if (ns > kHour) {
    std::snprintf(buf, sizeof buf, "%lldh", static_cast<long long>(ns / kHour));
    out += buf;
    ns -= (ns / kHour) * kHour;
  }
  std::snprintf(buf, sizeof buf, "%02lldm%02llds", static_cast<long long>(ns / kMinute),
                static_cast<long long>((ns % kMinute) / kSecond));
  return out + buf;
}

std::string FormatUnits(int64_t n, Units unit, int width, bool perSec) {
  std::string out;
  const double v = static_cast<double>(n);
  switch (unit) {
    case Units::Bytes:
      if (n >= (int64_t{1} << 40)) {
        out = Printf2("%.02f TiB", v / static_cast<double>(int64_t{1} << 40));
      } else if (n >= (int64_t{1} << 30)) {
        out = Printf2("%.02f GiB", v / static_cast<double>(int64_t{1} << 30));
      } else if (n >= (int64_t{1} << 20)) {
        out = Printf2("%.02f MiB", v / static_cast<double>(int64_t{1} << 20));
      } else if (n >= 1024) {
        out = Printf2("%.02f KiB", v / 1024.0);
      } else {
        out = std::to_string(n) + " B";
      }
      break;
    case Units::BytesDec:
      if (n >= 1000000000000LL) {
        out = Printf2("%.02f TB", v / 1e12);
      } else if (n >= 1000000000LL) {
        out = Printf2("%.02f GB", v / 1e9);
      } else if (n >= 1000000LL) {
        out = Printf2("%.02f MB", v / 1e6);
      } else if (n >= 1000) {
        out = Printf2("%.02f KB", v / 1e3);
      } else {
        out = std::to_string(n) + " B";
      }
      break;
    case Units::Duration:
      out = FormatDurationUnits(n);
      break;
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%*lld", width, static_cast<long long>(n));
      out = buf;
    }
  }
  if (perSec) out += "/s";
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = PlainWidth(s);
  // Colour sequences: ESC, then one or more of "[" and digits, then "m".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\033') continue;
    size_t j = i + 1;
    while (j < s.size() && (s[j] == '[' || (s[j] >= '0' && s[j] <= '9'))) ++j;
    if (j > i + 1 && j < s.size() && s[j] == 'm') {
      w -= PlainWidth(s.substr(i, j - i + 1));
      i = j;
    }
  }
  return w;
}

int TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return static_cast<int>(ws.ws_col) - 1;
}

std::unique_ptr<ProgressBar> ProgressBar::New64(int64_t total) {
  std::unique_ptr<ProgressBar> b(new ProgressBar());
  b->Total.store(total);
  return b;
}

ProgressBar::~ProgressBar() { stopRefresher(); }

void ProgressBar::stopRefresher() {
  {
    std::lock_guard l(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  refresher_.Join();
}

ProgressBar& ProgressBar::Start() {
  {
    std::lock_guard l(mu_);
    startTime_ = Now();
    startValue_ = current_.load();
  }
  if (Total.load() == 0) {
    ShowTimeLeft = false;
    ShowPercent = false;
    AutoStat = false;
  }
  if (!ManualUpdate) {
    Update();
    refresher_ = platform::concurrency::Thread("progressbar", [this] {
      std::unique_lock l(stopMu_);
      while (!stop_) {
        if (stopCv_.wait_for(l, RefreshRate, [this] { return stop_; })) break;
        l.unlock();
        Update();
        l.lock();
      }
    });
  }
  return *this;
}

void ProgressBar::Update() {
  const int64_t c = current_.load();
  const int64_t p = previous_.load();
  const int64_t t = Total.load();
  if (p != c) {
    {
      std::lock_guard l(mu_);
      changeTime_ = Now();
    }
    previous_.store(c);
  }
  draw(t, c);
  if (AutoStat) {
    if (c == 0) {
      std::lock_guard l(mu_);
      startTime_ = Now();
      startValue_ = 0;
    } else if (c >= t && !IsFinished()) {
      Finish();
    }
  }
}

void ProgressBar::Finish() {
  std::call_once(finishOnce_, [this] {
    finishClosed_.store(true);
    {
      std::lock_guard l(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    draw(Total.load(), current_.load());
    std::lock_guard l(mu_);
    if (Output) {
      (void)Output->Write("\n");
    } else if (!NotPrint) {
      std::fputs("\n", stdout);
    }
    isFinish_ = true;
  });
}

void ProgressBar::FinishPrint(std::string_view text) {
  Finish();
  const std::string line = std::string(text) + "\n";
  if (Output) {
    (void)Output->Write(line);
  } else {
    std::fputs(line.c_str(), stdout);
  }
}

ProgressBar& ProgressBar::Format(std::string_view format) {
  std::vector<std::string> parts;
  std::string_view rest = format;
  std::vector<std::string> runes;
  while (!rest.empty()) {
    auto d = gt::DecodeRune(rest);
    const size_t w = d.width == 0 ? 1 : d.width;
    runes.emplace_back(rest.substr(0, w));
    rest.remove_prefix(w);
  }
  if (runes.size() == 5) {
    parts = runes;
  } else {
    size_t start = 0;
    for (size_t i = 0; i <= format.size(); ++i) {
      if (i == format.size() || format[i] == '\0') {
        parts.emplace_back(format.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (parts.size() == 5) {
    BarStart = parts[0];
    Current = parts[1];
    CurrentN = parts[2];
    Empty = parts[3];
    BarEnd = parts[4];
  }
  return *this;
}

ProgressBar& ProgressBar::Prefix(std::string text) {
  std::lock_guard l(mu_);
  prefix_ = std::move(text);
  return *this;
}

ProgressBar& ProgressBar::Postfix(std::string text) {
  std::lock_guard l(mu_);
  postfix_ = std::move(text);
  return *this;
}

bool ProgressBar::IsFinished() {
  std::lock_guard l(mu_);
  return isFinish_;
}

std::string ProgressBar::String() {
  std::lock_guard l(mu_);
  return lastPrint_;
}

ProgressBar& ProgressBar::Reset(int64_t total) {
  std::lock_guard l(mu_);
  if (isFinish_) {
    Total.store(total);
    current_.store(0);
    previous_.store(0);
  }
  return *this;
}

int ProgressBar::GetWidth() const {
  if (ForceWidth) return Width;
  int width = TermWidth();
  if (Width != 0 && Width < width) width = Width;
  return width;
}

int64_t ProgressBar::GetSpeed() {
  std::lock_guard l(mu_);
  return speed_;
}

void ProgressBar::writeRaw(std::string_view text) {
  if (Output) {
    (void)Output->Write(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void ProgressBar::draw(int64_t total, int64_t current) {
  std::lock_guard l(mu_);
  const int width = GetWidth();
  std::string percentBox, countersBox, timeLeftBox, timeSpentBox, speedBox, barBox;

  if (ShowPercent) {
    double percent = total > 0 ? static_cast<double>(current) / (static_cast<double>(total) / 100.0)
                               : static_cast<double>(current) / 100.0;
    percentBox = Printf2(" %6.02f%%", percent);
  }
  if (ShowCounters) {
    const std::string cur = FormatUnits(current, units, UnitsWidth, false);
    if (total > 0) {
      countersBox = " " + cur + " / " + FormatUnits(total, units, UnitsWidth, false) + " ";
    } else {
      countersBox = " " + cur + " / ? ";
    }
  }
  const auto now = Now();
  const auto fromStart = now - startTime_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(fromStart);
  if (ShowElapsedTime) timeSpentBox = " " + DurationText(elapsed) + " ";

  const int64_t moved = current - startValue_;
  if (finished()) {
    if (ShowFinalTime) timeLeftBox = " " + DurationText(elapsed);
  } else if (ShowTimeLeft && moved > 0) {
    const int64_t perEntry = (changeTime_ - startTime_).count() / moved;
    int64_t left = 0;
    if (total > 0) {
      left = perEntry * (total - current) - (now - changeTime_).count();
      left = (left / 1000000000LL) * 1000000000LL;
    }
    if (left > 0) timeLeftBox = " " + FormatDurationUnits(left);
  }
  if (static_cast<int>(timeLeftBox.size()) < TimeBoxWidth) {
    timeLeftBox = std::string(TimeBoxWidth - timeLeftBox.size(), ' ') + timeLeftBox;
  }
  if (ShowSpeed && moved > 0) {
    const double secs = std::chrono::duration<double>(fromStart).count();
    const double speed = static_cast<double>(moved) / secs;
    speed_ = static_cast<int64_t>(speed);
    speedBox = " " + FormatUnits(speed_, units, UnitsWidth, true);
  }

  const int64_t size = width - DisplayWidth(countersBox + BarStart + BarEnd + percentBox +
                                            timeSpentBox + timeLeftBox + speedBox + prefix_ +
                                            postfix_);
  if (ShowBar && size > 0) {
    const int curW = std::max(1, DisplayWidth(Current));
    const int headW = DisplayWidth(CurrentN);
    const int emptyW = std::max(1, DisplayWidth(Empty));
    if (total > 0) {
      int64_t filled = static_cast<int64_t>(
          std::ceil(static_cast<double>(current) / static_cast<double>(total) *
                    static_cast<double>(size)));
      int64_t empty = size - filled;
      barBox = BarStart;
      if (empty < 0) empty = 0;
      if (filled > size) filled = size;
      if (empty <= 0) {
        barBox += Repeat(Current, filled / curW);
      } else if (filled > 0) {
        barBox += Repeat(Current, std::max<int64_t>(0, filled - headW) / curW) + CurrentN;
      }
      barBox += Repeat(Empty, empty / emptyW) + BarEnd;
    } else {
      const int64_t r = ((current % size) + size) % size;
      barBox = BarStart;
      if (size - r - 1 > 0) barBox += Repeat(Empty, size - r - 1);
      barBox += Current;
      if (r - 1 > 0) barBox += Repeat(Empty, r - 1);
      barBox += BarEnd;
    }
  }

  std::string line = prefix_ + timeSpentBox + countersBox + barBox + percentBox + speedBox +
                     timeLeftBox + postfix_;
  const int lw = DisplayWidth(line);
  if (lw < width) line += std::string(width - lw, ' ');
  lastPrint_ = line;
  if (isFinish_) return;
  if (Output) {
    (void)Output->Write("\r" + line);
  } else if (Callback) {
    Callback(line);
  } else if (!NotPrint) {
    writeRaw("\r" + line);
  }
}

platform::Result<size_t> Reader::Read(char* buf, size_t n) {
  auto r = source_->Read(buf, n);
  if (r) bar_.Add64(static_cast<int64_t>(*r));
  return r;
}

platform::Result<size_t> ClearlineReader::Read(char* buf, size_t n) {
  auto r = source_->Read(buf, n);
  if (r && *r == 0) (void)out_.Write(kClearLine);
  return r;
}

std::unique_ptr<ProgressBar> MakeProgressBar(cmds::Writer& out, int64_t total) {
  auto bar = ProgressBar::New64(total);
  bar->units = Units::Bytes;
  bar->Output = &out;
  return bar;
}

BarAndReader ProgressBarForReader(cmds::Writer& out,
                                  std::shared_ptr<platform::http::BodyReader> reader,
                                  int64_t total) {
  BarAndReader br;
  br.bar = MakeProgressBar(out, total);
  auto counted = std::make_shared<Reader>(std::move(reader), *br.bar);
  br.reader = std::make_shared<ClearlineReader>(std::move(counted), out);
  return br;
}

}  // namespace ipfs::progressbar
